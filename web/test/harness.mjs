// What the browser tests and the page benchmark share: the built collector
// to talk to, the probe, and Debian's Chromium driven by playwright-core.
// Environment: QORVA_WEB_DIR (the built page), QORVA_COLLECTOR, QORVA_AGENT,
// QORVA_RUNNER (an emulator that runs the built binaries), QORVA_CHROMIUM.
import { spawn, execFileSync } from "node:child_process";
import { chmodSync, mkdtempSync, renameSync, rmSync, utimesSync, writeFileSync, mkdirSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { ReportPoster } from "./reports.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const BUILD_DIR = join(here, "..", "..", "build");
export const WEB_DIR = process.env.QORVA_WEB_DIR ?? join(BUILD_DIR, "web-root");
export const CHROMIUM = process.env.QORVA_CHROMIUM ?? "/usr/bin/chromium";
export const RUNNER = (process.env.QORVA_RUNNER ?? "").split(" ").filter(Boolean);
export const OUTPUT_DIR = process.env.QORVA_TEST_OUTPUT ?? join(process.cwd(), "web-test-output");

// The tests talk only to loopback and load trust from nowhere else.
delete process.env.SSL_CERT_FILE;
delete process.env.SSL_CERT_DIR;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Waits until check() returns a truthy value, polling; throws after ms with what. */
export async function until(what, check, ms = 30000, every = 100) {
  const deadline = Date.now() + ms;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    await sleep(every);
  }
  throw new Error(`timed out after ${ms} ms waiting for ${what} (last: ${last})`);
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function crypted(password) {
  // sha512-crypt through Python's binding of libcrypt: no clear password in the file.
  return execFileSync("python3", ["-W", "ignore", "-c", "import crypt,sys; print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_SHA512)))", password], {
    encoding: "utf8",
  }).trim();
}

/**
 * Started as root, the collector serves as its own account (qorva-collector,
 * else nobody, whichever exists when it starts): the store's directory is
 * open to every account.
 */
function openToServiceAccount(dir) {
  if (process.getuid?.() === 0) chmodSync(dir, 0o777);
}

/**
 * Sets the clock of a collector started with QORVA_TEST_CLOCK_FILE=file to
 * its own time plus offsetMs. The collector reads the file again when its
 * size or modification time changes: the new offset arrives whole (a rename)
 * and with a modification time of its own, however coarse the file system's.
 */
function writeClock(file, offsetMs, serial) {
  const next = `${file}.next`;
  writeFileSync(next, String(Math.round(offsetMs)));
  chmodSync(next, 0o644); // read by the account a collector started as root becomes
  utimesSync(next, serial, serial);
  renameSync(next, file);
}

/**
 * Starts the built collector (QORVA_COLLECTOR, else the build tree's) on
 * 127.0.0.1 serving the page; returns {url, base, post, postAll, get, setClock, stop}.
 * options: {auth: {user, password}, clock: true}. With clock, the collector
 * is the test binary (qorva-collector-test, the build tree's by default),
 * whose clock setClock(offsetMs) moves.
 */
export async function startCollector(options = {}) {
  const dir = mkdtempSync(join(tmpdir(), "qorva-web-"));
  const port = await freePort();
  const listen = `127.0.0.1:${port}`;
  const binary = process.env.QORVA_COLLECTOR ?? join(BUILD_DIR, options.clock ? "qorva-collector-test" : "qorva-collector");
  openToServiceAccount(dir);
  const command = [...RUNNER, binary, "--listen", listen, "--db", `sqlite:${join(dir, "store.db")}`, "--web-root", WEB_DIR];
  if (options.auth) {
    const file = join(dir, "users");
    writeFileSync(file, `${options.auth.user}:${crypted(options.auth.password)}\n`, { mode: 0o600 });
    command.push("--auth-file", file);
  }
  const env = { ...process.env };
  const clockFile = join(dir, "clock");
  let clockSerial = 1;
  if (options.clock) {
    writeClock(clockFile, 0, clockSerial);
    env.QORVA_TEST_CLOCK_FILE = clockFile;
  }
  const child = spawn(command[0], command.slice(1), { stdio: ["ignore", "pipe", "pipe"], env });
  let log = "";
  child.stdout.on("data", (d) => (log += d));
  child.stderr.on("data", (d) => (log += d));
  const base = `http://${listen}`;
  const authHeader = options.auth
    ? { Authorization: `Basic ${Buffer.from(`${options.auth.user}:${options.auth.password}`).toString("base64")}` }
    : {};
  try {
    await until(
      "the collector to answer",
      async () => {
        if (child.exitCode !== null) throw new Error(`collector exited ${child.exitCode}: ${log}`);
        return (await fetch(`${base}/api/nodes`, { headers: authHeader })).ok;
      },
      RUNNER.length ? 120000 : 30000,
      200,
    );
  } catch (error) {
    child.kill("SIGKILL");
    throw error;
  }
  let poster = null;
  return {
    binary,
    base,
    url: `${base}/`,
    authHeader,
    log: () => log,
    /** Posts one report as the probe would; returns the status. */
    async post(report) {
      const response = await fetch(`${base}/report`, {
        method: "POST",
        headers: { "Content-Type": "application/json", ...authHeader },
        body: JSON.stringify(report),
      });
      return response.status;
    },
    /**
     * Posts every report over kept-alive connections, several at once, and
     * resolves once each is taken (see ReportPoster).
     */
    async postAll(reports) {
      poster ??= new ReportPoster(listen, authHeader);
      await poster.postAll(reports);
    },
    /** Moves the collector's clock to its own time plus offsetMs (options.clock only). */
    setClock(offsetMs) {
      if (!options.clock) throw new Error("setClock: the collector was started without {clock: true}");
      writeClock(clockFile, offsetMs, ++clockSerial);
    },
    async get(path) {
      const response = await fetch(`${base}${path}`, { headers: authHeader });
      return { status: response.status, headers: response.headers, body: await response.text() };
    },
    async stop() {
      poster?.close();
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await until("the collector to stop", () => child.exitCode !== null || child.signalCode !== null, 10000).catch(() => child.kill("SIGKILL"));
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

/** Starts the built probe reporting to url under id; returns {stop}. */
export function startProbe(url, id) {
  const agent = process.env.QORVA_AGENT;
  if (!agent) throw new Error("QORVA_AGENT is not set");
  const child = spawn(RUNNER[0] ?? agent, [...RUNNER.slice(1), ...(RUNNER.length ? [agent] : []), "-server", url, "-id", id], {
    stdio: "ignore",
    env: { ...process.env, QORVA_CONFINE: process.env.QORVA_CONFINE ?? "1" },
  });
  return {
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGKILL");
        await until("the probe to stop", () => child.exitCode !== null || child.signalCode !== null, 10000);
      }
    },
  };
}

/**
 * Launches Debian's Chromium headless; returns {browser, close}. playwright-core
 * gives each launch a fresh --user-data-dir of its own and removes it on close.
 */
export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), "qorva-chromium-"));
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    env: { ...process.env, HOME: profile },
  });
  return {
    browser,
    async close() {
      await browser.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** A page that records alerts, page errors and CSP violations in .problems. */
export async function newPage(browser, contextOptions = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...contextOptions });
  const page = await context.newPage();
  page.problems = [];
  page.dialogs = [];
  page.on("dialog", (dialog) => {
    page.dialogs.push(`${dialog.type()}: ${dialog.message()}`);
    dialog.dismiss().catch(() => {});
  });
  page.on("pageerror", (error) => page.problems.push(`page error: ${error.message}`));
  page.on("console", (message) => {
    if (message.type() === "error") page.problems.push(`console: ${message.text()}`);
  });
  return page;
}

export function saveDir() {
  mkdirSync(OUTPUT_DIR, { recursive: true });
  return OUTPUT_DIR;
}
