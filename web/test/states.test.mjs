// A node that stops reporting turns late after 15 s and down after 60 s, on
// the collector's own clock, while a node that keeps reporting stays up. A
// test of its own: it waits for more than a minute, beside the other tests.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { join } from "node:path";
import { launchBrowser, newPage, saveDir, startCollector, until } from "./harness.mjs";

let collector, browser, timer, posted;
const values = { cpu_usage: 1, mem_usage: 2, disk_usage: 3, net_in: 4, net_out: 5, uptime: 6 };

before(async () => {
  collector = await startCollector();
  browser = await launchBrowser();
  assert.equal(await collector.post({ node_id: "quiet-01", ...values }), 204);
  posted = Date.now();
  const keep = () => collector.post({ node_id: "steady-01", ...values }).catch(() => {});
  await keep();
  timer = setInterval(keep, 2000);
});

after(async () => {
  clearInterval(timer);
  await browser?.close();
  await collector?.stop();
});

test("a node that stops reporting turns late, then down", async () => {
  const page = await newPage(browser.browser);
  await page.goto(collector.url);
  const state = async (id) =>
    page.$$eval("#nodes tbody tr:not(.spacer)", (trs, id) => trs.find((tr) => tr.cells[1].textContent === id)?.dataset.state, id);
  await until("quiet-01 up", async () => (await state("quiet-01")) === "up", 10000);
  await until("quiet-01 late", async () => (await state("quiet-01")) === "late", 40000, 250);
  const late = (Date.now() - posted) / 1000;
  assert.equal(await page.textContent('#nodes tbody tr[data-state="late"] .badge'), "◆ late");
  assert.equal(await page.textContent("#count-late"), "1");
  await until("quiet-01 down", async () => (await state("quiet-01")) === "down", 90000, 250);
  const down = (Date.now() - posted) / 1000;
  // The page refreshes every 5 s: a state shows up to 5 s (and a poll) after
  // it holds. The collector's clock has its own rounding: a second of slack.
  assert.ok(late >= 14 && late <= 40, `late after ${late} s`);
  assert.ok(down >= 59 && down <= 90, `down after ${down} s`);
  assert.equal(await state("steady-01"), "up");
  assert.equal(await page.textContent("#count-down"), "1");
  assert.equal(await page.textContent('#nodes tbody tr[aria-rowindex="2"] td:nth-child(2)'), "quiet-01", "down sorts first");
  await page.screenshot({ path: join(saveDir(), "fleet-down.png") });
  assert.deepEqual(page.problems, []);
});
