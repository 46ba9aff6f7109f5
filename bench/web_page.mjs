// The fleet page's figures in headless Chromium (Debian's): a fleet of NODES
// nodes with HOURS of history each, one report a minute.
//   node bench/web_page.mjs [--nodes 1000] [--hours 24] [--refreshes 5] [--screenshots DIR]
// It prints, per figure, the median of its runs:
//   first table   navigation start to the first full fleet table (the page's
//                 own "qorva:fleet-table" mark: every node counted in
//                 aria-rowcount, the rows in view drawn)
//   refresh       scripting of one 5-s refresh: the page's measure from the
//                 answer to the updated table, and Chromium's ScriptDuration
//                 over the refresh (sparklines included)
//   node view     a click's hash change to the charts drawn ("qorva:node-charts")
//   bytes         what crossed the wire (encoded, headers included)
// The collector is the test binary (QORVA_COLLECTOR, else the build tree's
// qorva-collector-test): the fleet's history is posted to it with its clock
// set back (web/test/history.mjs), and the fleet goes on reporting every 5 s.
import { WEB_DIR, startCollector, launchBrowser, newPage, until } from "../web/test/harness.mjs";
import { nodeId, seedFleet } from "../web/test/history.mjs";
import { mkdirSync, readFileSync, readdirSync } from "node:fs";
import { basename, join } from "node:path";
import { gzipSync } from "node:zlib";
import { cpus, loadavg } from "node:os";

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, arg, i, all) => (arg.startsWith("--") ? [...pairs, [arg.slice(2), all[i + 1]]] : pairs), []),
);
const NODES = Number(args.nodes ?? 1000);
const HOURS = Number(args.hours ?? 24);
const REFRESHES = Number(args.refreshes ?? 5);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const kib = (bytes) => `${(bytes / 1024).toFixed(1)} KiB`;

const collector = await startCollector({ clock: true });
let fleet, browser;
try {
  const seeding = performance.now();
  fleet = await seedFleet(collector, { nodes: NODES, hours: HOURS });
  const seeded = (performance.now() - seeding) / 1000;
  browser = await launchBrowser();
  let page, cdp;
  const requests = new Map();
  let bytes = [];
  const metrics = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
  const scriptSeconds = async () => (await metrics()).ScriptDuration;
  const firstLoad = [];

  // First table: a new browser context each run, as a person opening the page.
  const firstTable = [];
  let loadBytes = 0;
  for (let run = 0; run < 3; run++) {
    if (page) await page.context().close();
    page = await newPage(browser.browser);
    cdp = await page.context().newCDPSession(page);
    await cdp.send("Network.enable");
    await cdp.send("Performance.enable");
    cdp.on("Network.requestWillBeSent", (e) => requests.set(e.requestId, e.request.url));
    cdp.on("Network.loadingFinished", (e) => bytes.push({ url: requests.get(e.requestId) ?? "", size: e.encodedDataLength }));
    bytes = [];
    await page.goto(collector.url);
    await until("the first full table", () =>
      page.evaluate(
        (n) =>
          performance.getEntriesByName("qorva:fleet-table").length > 0 &&
          document.querySelector("#nodes").getAttribute("aria-rowcount") === String(n + 1) &&
          document.querySelectorAll("#nodes tbody tr:not(.spacer)").length > 0,
        NODES,
      ),
    20000, 20);
    firstTable.push(await page.evaluate(() => performance.getEntriesByName("qorva:fleet-table")[0].startTime));
    firstLoad.push(await metrics());
    if (run === 0) {
      await page.waitForTimeout(1500); // the sparklines of the rows in view
      loadBytes = bytes.reduce((sum, b) => sum + b.size, 0);
    }
  }
  if (args.screenshots) {
    mkdirSync(args.screenshots, { recursive: true });
    await page.screenshot({ path: join(args.screenshots, "fleet.png") });
  }

  // Refreshes: the page's own measure, and Chromium's script time across each.
  const refreshScript = [];
  const refreshTotal = [];
  let refreshBytes = 0;
  for (let i = 0; i < REFRESHES; i++) {
    const seen = await page.evaluate(() => performance.getEntriesByName("qorva:refresh-script").length);
    const before = await scriptSeconds();
    bytes = [];
    await until("a refresh", () => page.evaluate((n) => performance.getEntriesByName("qorva:refresh-script").length > n, seen), 15000, 20);
    await page.waitForTimeout(200);
    refreshTotal.push((await scriptSeconds()) - before);
    refreshScript.push(await page.evaluate(() => performance.getEntriesByName("qorva:refresh-script").at(-1).duration));
    refreshBytes = bytes.filter((b) => b.url.includes("/api/nodes")).reduce((sum, b) => sum + b.size, 0);
  }

  // Node views: from the hash change to the drawn charts.
  const nodeView = {};
  const nodeBytes = {};
  const id = nodeId(Math.floor(NODES / 2));
  for (const range of ["24h", "30d"]) {
    const times = [];
    for (let run = 0; run < 3; run++) {
      await page.evaluate(() => (location.hash = "#/"));
      await until("the fleet", () => page.isVisible("#fleet-view"));
      bytes = [];
      times.push(
        await page.evaluate(
          ({ id, range }) =>
            new Promise((resolve, reject) => {
              setTimeout(() => reject(new Error(`no charts for ${id} within 30 s`)), 30000);
              const start = performance.now();
              const seen = performance.getEntriesByName("qorva:node-charts").length;
              new PerformanceObserver((list, observer) => {
                if (performance.getEntriesByName("qorva:node-charts").length > seen) {
                  observer.disconnect();
                  requestAnimationFrame(() => resolve(performance.now() - start));
                }
              }).observe({ type: "mark" });
              location.hash = `#/node/${encodeURIComponent(id)}${range === "24h" ? "" : `?range=${range}`}`;
            }),
          { id, range },
        ),
      );
      nodeBytes[range] = bytes.filter((b) => b.url.includes("/series")).reduce((sum, b) => sum + b.size, 0);
      if (args.screenshots && range === "24h" && run === 0) await page.screenshot({ path: join(args.screenshots, "node.png") });
    }
    nodeView[range] = median(times);
  }
  if (page.problems.length) throw new Error(`the page reported problems: ${page.problems.join("; ")}`);

  // The page's files, each compressed on its own as a server would send it.
  let raw = 0;
  let gzip = 0;
  for (const name of readdirSync(WEB_DIR)) {
    const body = readFileSync(join(WEB_DIR, name));
    raw += body.length;
    gzip += gzipSync(body, { level: 9 }).length;
  }
  const ms = (x) => `${x.toFixed(1)} ms`;
  console.log(
    `fleet page, ${NODES} nodes with ${HOURS} h of history (${basename(collector.binary)}, seeded in ${seeded.toFixed(1)} s), ` +
      `headless Chromium; load average ${loadavg()[0].toFixed(1)} on ${cpus().length} cores`,
  );
  console.log(`| figure | value | target |`);
  console.log(`|---|---|---|`);
  console.log(`| first full fleet table | ${ms(median(firstTable))} | < 1000 ms |`);
  const load = firstLoad[Math.floor(firstLoad.length / 2)];
  const split = ["ScriptDuration", "RecalcStyleDuration", "LayoutDuration", "TaskDuration"].map((k) => `${k.replace("Duration", "")} ${ms(1000 * load[k])}`);
  console.log(`| first load, main thread (Chromium): ${split.join(", ")} | | |`);
  console.log(`| refresh, page script (answer to updated table) | ${ms(median(refreshScript))} | < 50 ms |`);
  console.log(`| refresh, all script in the cycle (Chromium) | ${ms(1000 * median(refreshTotal))} | |`);
  console.log(`| node view to charts, 24 h | ${ms(nodeView["24h"])} | < 500 ms |`);
  console.log(`| node view to charts, 30 d | ${ms(nodeView["30d"])} | < 500 ms |`);
  console.log(`| the page's files: raw / gzip -9 | ${kib(raw)} / ${kib(gzip)} | gzip <= 150 KiB |`);
  console.log(`| bytes, first load (page, fleet, sparklines in view) | ${kib(loadBytes)} | |`);
  console.log(`| bytes, one refresh (/api/nodes) | ${kib(refreshBytes)} | |`);
  console.log(`| bytes, node view 24 h / 30 d (series) | ${kib(nodeBytes["24h"])} / ${kib(nodeBytes["30d"])} | |`);
} finally {
  await fleet?.stop();
  await browser?.close();
  await collector.stop();
}
