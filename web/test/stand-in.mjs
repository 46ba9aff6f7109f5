// A stand-in for qorva-collector with its HTTP interface (POST /report,
// GET /api/nodes, GET /api/nodes/{id}/series, the page's files with the same
// headers), keeping reports in memory. The browser tests and the benchmark use
// it when no collector binary is given to them.
//   node stand-in.mjs --listen 127.0.0.1:0 --web-root DIR [--auth USER:PASS] [--seed NODES:HOURS]
// Prints "listening on http://HOST:PORT" once it accepts connections.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, arg, i, all) => (arg.startsWith("--") ? [...pairs, [arg.slice(2), all[i + 1]]] : pairs), []),
);
const [host, port] = (args.listen ?? "127.0.0.1:0").split(":");
const webRoot = args["web-root"];
const auth = args.auth ? `Basic ${Buffer.from(args.auth).toString("base64")}` : null;

export const SECURITY_HEADERS = {
  "Content-Security-Policy":
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
  "X-Content-Type-Options": "nosniff",
};
const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };
const KEYS = ["cpu_usage", "mem_usage", "disk_usage", "net_in", "net_out", "uptime"];

const nodes = new Map(); // id -> {address, reports: [{t (ms), values}]}

function store(id, address, t, values) {
  let node = nodes.get(id);
  if (!node) nodes.set(id, (node = { address, reports: [] }));
  node.address = address;
  node.reports.push({ t, values });
}

if (args.seed) {
  // NODES:HOURS of history, one report a minute, the last one just now.
  const [count, hours] = args.seed.split(":").map(Number);
  const now = Date.now();
  for (let n = 0; n < count; n++) {
    const id = `node-${String(n).padStart(4, "0")}.example.net`;
    for (let m = hours * 60; m >= 0; m--) {
      const phase = (n * 7 + m) / 30;
      store(id, `10.${(n >> 8) & 255}.${n & 255}.7`, now - m * 60000, [
        50 + 40 * Math.sin(phase),
        40 + 20 * Math.cos(phase / 3),
        30 + (n % 60),
        1000 * (n + 1) + m,
        500 * (n + 1),
        86400 + n * 3600 + (hours * 60 - m) * 60,
      ]);
    }
  }
}

if (args.seed) {
  // The seeded fleet keeps reporting, every 5 s, its last values.
  setInterval(() => {
    const now = Date.now();
    for (const node of nodes.values()) {
      const last = node.reports[node.reports.length - 1];
      node.reports.push({ t: now, values: last.values.map((v, i) => (i === 5 ? v + 5 : v)) });
    }
  }, 5000).unref();
}

function state(lastMs, nowMs) {
  const age = nowMs - lastMs;
  return age <= 15000 ? "up" : age <= 60000 ? "late" : "down";
}

function json(res, status, body) {
  res.writeHead(status, { "Content-Type": "application/json", "Cache-Control": "no-store", ...SECURITY_HEADERS });
  res.end(JSON.stringify(body));
}

function parseTime(text) {
  if (/^\d+(\.\d+)?$/.test(text ?? "")) return Number(text);
  const ms = Date.parse(text ?? "");
  return Number.isFinite(ms) ? ms / 1000 : NaN;
}

function series(res, node, query) {
  const from = parseTime(query.get("from"));
  const to = parseTime(query.get("to"));
  let step = Number(query.get("step") ?? 60);
  if (!Number.isFinite(from) || !Number.isFinite(to) || !(to > from) || !(step > 0)) return json(res, 400, { error: "bad range" });
  step = Math.max(step, Math.ceil((to - from) / 10000));
  const start = Math.floor(from / step) * step;
  const count = Math.floor((to - start) / step) + 1;
  const sums = KEYS.map(() => new Float64Array(count));
  const counts = new Uint32Array(count);
  for (const { t, values } of node.reports) {
    const i = Math.floor((t / 1000 - start) / step);
    if (t / 1000 < from || t / 1000 > to || i < 0 || i >= count) continue;
    counts[i]++;
    values.forEach((v, k) => (sums[k][i] += v));
  }
  const body = { t: Array.from({ length: count }, (_, i) => start + i * step) };
  KEYS.forEach((key, k) => (body[key] = Array.from(sums[k], (s, i) => (counts[i] ? s / counts[i] : null))));
  json(res, 200, body);
}

async function serveFile(res, path) {
  const name = path === "/" ? "index.html" : normalize(decodeURIComponent(path)).replace(/^\/+/, "");
  if (!webRoot || name.includes("..") || name.includes("\0") || !TYPES[extname(name)]) return json(res, 404, { error: "not found" });
  try {
    const body = await readFile(join(webRoot, name));
    res.writeHead(200, { "Content-Type": TYPES[extname(name)], ...SECURITY_HEADERS });
    res.end(body);
  } catch {
    json(res, 404, { error: "not found" });
  }
}

const server = createServer(async (req, res) => {
  if (auth && req.headers.authorization !== auth) {
    res.writeHead(401, { "WWW-Authenticate": 'Basic realm="qorva-collector"', ...SECURITY_HEADERS });
    return res.end("credentials needed\n");
  }
  const url = new URL(req.url, "http://x");
  if (url.pathname === "/report") {
    if (req.method !== "POST") return json(res, 405, { error: "method" });
    let body = "";
    for await (const chunk of req) body += chunk;
    try {
      const r = JSON.parse(body);
      if (typeof r.node_id !== "string" || r.node_id.length === 0) throw new Error("node_id");
      store(r.node_id, req.socket.remoteAddress.replace(/^::ffff:/, ""), Date.now(), KEYS.map((k) => Number(r[k])));
      res.writeHead(204);
      return res.end();
    } catch (e) {
      res.writeHead(400, { "Content-Type": "text/plain" });
      return res.end(`bad report: ${e.message}\n`);
    }
  }
  if (req.method !== "GET") return json(res, 405, { error: "method" });
  if (url.pathname === "/api/nodes") {
    const now = Date.now();
    const out = [];
    for (const [id, node] of nodes) {
      const last = node.reports[node.reports.length - 1];
      const row = { node_id: id, state: state(last.t, now), last_seen: new Date(last.t).toISOString(), address: node.address };
      KEYS.forEach((k, i) => (row[k] = last.values[i]));
      out.push(row);
    }
    return json(res, 200, out);
  }
  const match = /^\/api\/nodes\/([^/]+)\/series$/.exec(url.pathname);
  if (match) {
    const node = nodes.get(decodeURIComponent(match[1]));
    return node ? series(res, node, url.searchParams) : json(res, 404, { error: "unknown node" });
  }
  return serveFile(res, url.pathname);
});
server.keepAliveTimeout = 90000;
server.listen(Number(port), host, () => {
  const { address, port: bound } = server.address();
  console.log(`listening on http://${address}:${bound}`);
});
for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, () => process.exit(0));
