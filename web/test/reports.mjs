// Reports posted in bulk to a collector: a few kept-alive connections, each
// sending one report and reading its answer before the next. The requests
// are HTTP/1.1 written by hand: node:http's request objects would cost the
// benchmark's seeding of a day's history more CPU than the collector spends
// taking it.
import { connect } from "node:net";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** One kept-alive connection; post() resolves with the answer's status. */
class Connection {
  constructor(host, port) {
    this.socket = connect({ host, port, noDelay: true });
    this.buffer = Buffer.alloc(0);
    this.waiting = null; // {resolve, reject} of the request in flight
    this.closed = false;
    this.ready = new Promise((resolve, reject) => {
      this.socket.once("connect", resolve);
      this.socket.once("error", reject);
    });
    this.socket.on("data", (chunk) => {
      this.buffer = this.buffer.length ? Buffer.concat([this.buffer, chunk]) : chunk;
      this.answer();
    });
    const fail = (error) => {
      this.closed = true;
      const waiting = this.waiting;
      this.waiting = null;
      waiting?.reject(error ?? new Error("the collector closed the connection"));
    };
    this.socket.on("error", fail);
    this.socket.on("close", () => fail(null));
  }

  post(request) {
    return new Promise((resolve, reject) => {
      this.waiting = { resolve, reject };
      this.socket.write(request);
    });
  }

  /** Takes a whole answer from the buffer, if there is one. */
  answer() {
    const end = this.buffer.indexOf("\r\n\r\n");
    if (end < 0 || !this.waiting) return;
    const head = this.buffer.toString("latin1", 0, end);
    const length = Number(/\r\ncontent-length:\s*(\d+)/i.exec(head)?.[1] ?? 0);
    if (this.buffer.length < end + 4 + length) return;
    this.buffer = this.buffer.subarray(end + 4 + length);
    if (/\r\nconnection:\s*close/i.test(head)) this.close();
    const waiting = this.waiting;
    this.waiting = null;
    waiting.resolve(Number(head.slice(9, 12)));
  }

  close() {
    this.closed = true;
    this.socket.destroy();
  }
}

/** Posts reports to the collector at host:port over `connections` connections at once. */
export class ReportPoster {
  constructor(listen, headers = {}, connections = 8) {
    [this.host, this.port] = listen.split(":");
    this.head = `POST /report HTTP/1.1\r\nHost: ${listen}\r\nContent-Type: application/json\r\n`;
    for (const [name, value] of Object.entries(headers)) this.head += `${name}: ${value}\r\n`;
    this.pool = Array.from({ length: connections }, () => null);
  }

  async connection(i) {
    if (!this.pool[i] || this.pool[i].closed) {
      this.pool[i] = new Connection(this.host, Number(this.port));
      await this.pool[i].ready;
    }
    return this.pool[i];
  }

  /**
   * Resolves once the collector has taken every report (204). A 503 (the
   * store behind) or a connection closed under a report sends it again
   * after a pause; any other answer rejects.
   */
  async postAll(reports) {
    let next = 0;
    const worker = async (i) => {
      while (next < reports.length) {
        const body = Buffer.from(JSON.stringify(reports[next++]));
        const request = Buffer.concat([Buffer.from(`${this.head}Content-Length: ${body.length}\r\n\r\n`), body]);
        for (let attempt = 1; ; attempt++) {
          const status = await (await this.connection(i)).post(request).catch((error) => {
            if (attempt >= 5) throw error;
            return "closed";
          });
          if (status === 204) break;
          if (status === "closed" || (status === 503 && attempt < 600)) await sleep(100);
          else throw new Error(`POST /report answered ${status}: ${body}`);
        }
      }
    };
    await Promise.all(this.pool.map((_, i) => worker(i)));
  }

  close() {
    for (const connection of this.pool) connection?.close();
  }
}
