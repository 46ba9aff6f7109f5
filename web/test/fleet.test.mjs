// The fleet page in headless Chromium against a collector fed by the probe
// and by posted reports: values in rows, sorting, filtering, hostile node IDs,
// the node view's data, shared addresses, refreshes, themes and phone width.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { join } from "node:path";
import { launchBrowser, newPage, saveDir, startCollector, startProbe, until } from "./harness.mjs";

const HOSTILE = "<img src=x onerror=alert(1)>";
const REPORT = { cpu_usage: 42.5, mem_usage: 61.25, disk_usage: 70, net_in: 1536, net_out: 3 * 1048576, uptime: 12 * 86400 + 3 * 3600 };

const report = (node_id, values = {}) => ({ node_id, ...REPORT, ...values });

/** The cells of the rows in the table (those in view: the rest are spacers), as text. */
async function rows(page) {
  return page.$$eval("#nodes tbody tr:not(.spacer)", (trs) =>
    trs.map((tr) => [...tr.cells].map((td) => td.textContent.trim())),
  );
}

describe("fleet page", () => {
  let collector, browser, probe;

  before(async () => {
    collector = await startCollector();
    browser = await launchBrowser();
    probe = startProbe(`${collector.base}/report`, "probe-under-test");
    const posts = [
      report("web-01", { cpu_usage: 5, mem_usage: 90, net_in: 0 }),
      report("web-02", { cpu_usage: 95.5, mem_usage: 10, net_in: 20480 }),
      report("db-01", { cpu_usage: 50, mem_usage: 50, net_in: 512 }),
      report(HOSTILE),
    ];
    for (const r of posts) assert.equal(await collector.post(r), 204);
  });

  after(async () => {
    await probe?.stop();
    await browser?.close();
    await collector?.stop();
  });

  test("the page and its API carry the security headers", async () => {
    for (const path of ["/", "/main.js", "/api/nodes"]) {
      const { status, headers } = await collector.get(path);
      assert.equal(status, 200, path);
      assert.equal(headers.get("x-content-type-options"), "nosniff", path);
      if (path !== "/api/nodes") assert.match(headers.get("content-security-policy") ?? "", /script-src 'self'/, path);
    }
    assert.match((await collector.get("/api/nodes")).headers.get("content-type"), /^application\/json/);
    const csp = (await collector.get("/")).headers.get("content-security-policy");
    assert.doesNotMatch(csp, /unsafe-inline|unsafe-eval|\*/);
  });

  test("nodes appear with the posted values, the probe's own among them", async () => {
    const page = await newPage(browser.browser);
    await page.goto(collector.url);
    await until("the probe's row", async () => (await rows(page)).some((r) => r[1] === "probe-under-test"), 60000);
    const byId = Object.fromEntries((await rows(page)).map((r) => [r[1], r]));
    // state, id, address, seen, cpu, mem, disk, in, out, uptime
    assert.deepEqual(byId["db-01"].slice(4, 10), ["50 %", "50 %", "70 %", "512 B/s", "3 MiB/s", "12 d 3 h"]);
    assert.equal(byId["db-01"][0], "▲ up");
    assert.equal(byId["db-01"][2], "127.0.0.1");
    assert.match(byId["db-01"][3], /^\d+ s ago$/);
    assert.equal(byId["web-02"][4], "95.5 %");
    assert.equal(byId["web-02"][7], "20 KiB/s");

    // The probe's row shows what the collector holds for it.
    const api = JSON.parse((await collector.get("/api/nodes")).body);
    const mine = api.find((n) => n.node_id === "probe-under-test");
    assert.ok(mine.cpu_usage >= 0 && mine.cpu_usage <= 100);
    assert.ok(mine.uptime > 0);
    assert.equal(await page.textContent("#count-up"), String((await rows(page)).length));
    await page.screenshot({ path: join(saveDir(), "fleet.png") });
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test("a hostile node ID is shown as text and runs nothing", async () => {
    const page = await newPage(browser.browser);
    await page.goto(collector.url);
    await until("the hostile row", async () => (await rows(page)).some((r) => r[1] === HOSTILE));
    assert.equal(await page.locator("img").count(), 0);
    await page.getByText(HOSTILE, { exact: true }).first().click();
    await until("its node view", async () => (await page.textContent("#node-title")) === HOSTILE);
    await page.waitForTimeout(1000);
    assert.equal(await page.locator("img").count(), 0);
    assert.deepEqual(page.dialogs, []);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test("sorting by a column orders the rows both ways", async () => {
    const page = await newPage(browser.browser);
    await page.goto(collector.url);
    await page.fill("#filter", "-0");
    await until("the filtered rows", async () => (await rows(page)).length === 3);
    const ids = async () => (await rows(page)).map((r) => r[1]);
    const cases = [
      { column: "CPU", first: ["web-01", "db-01", "web-02"] },
      { column: "CPU", first: ["web-02", "db-01", "web-01"] },
      { column: "Memory", first: ["web-02", "db-01", "web-01"] },
      { column: "Net in", first: ["web-01", "db-01", "web-02"] },
      { column: "Node ID", first: ["db-01", "web-01", "web-02"] },
      { column: "Node ID", first: ["web-02", "web-01", "db-01"] },
    ];
    for (const c of cases) {
      await page.click(`#nodes th button:text-is("${c.column}")`);
      assert.deepEqual(await ids(), c.first, c.column);
    }
    assert.equal(await page.getAttribute('#nodes th[data-key="node_id"]', "aria-sort"), "descending");
    await page.context().close();
  });

  test("the filter matches node IDs and addresses, and survives refreshes", async () => {
    const page = await newPage(browser.browser);
    await page.goto(collector.url);
    await until("rows", async () => (await rows(page)).length >= 5);
    const cases = [
      { text: "WEB-0", want: ["web-01", "web-02"] },
      { text: "db", want: ["db-01"] },
      { text: "<img", want: [HOSTILE] },
      { text: "no such node", want: [] },
    ];
    for (const c of cases) {
      await page.fill("#filter", c.text);
      assert.deepEqual((await rows(page)).map((r) => r[1]).sort(), [...c.want].sort(), c.text);
    }
    // Filtering by address keeps every node that reported from loopback.
    await page.fill("#filter", "127.0.0.1");
    const api = JSON.parse((await collector.get("/api/nodes")).body);
    const all = api.map((n) => n.node_id);
    assert.deepEqual((await rows(page)).map((r) => r[1]).sort(), all.sort());

    // A refresh brings new values without reloading and keeps the filter.
    await page.fill("#filter", "web-01");
    await page.evaluate(() => (window.notReloaded = true));
    assert.equal(await collector.post(report("web-01", { cpu_usage: 77 })), 204);
    assert.equal(await collector.post(report("web-03")), 204);
    await until("the new value", async () => (await rows(page))[0]?.[4] === "77 %", 20000);
    assert.equal(await page.evaluate(() => window.notReloaded), true);
    assert.equal(await page.inputValue("#filter"), "web-01");
    assert.deepEqual((await rows(page)).map((r) => r[1]), ["web-01"]);
    await page.context().close();
  });

  test("a long fleet shows the rows in view only, and a refresh keeps the scroll position", async () => {
    for (let i = 0; i < 80; i++) assert.equal(await collector.post(report(`scroll-${String(i).padStart(2, "0")}`)), 204);
    const page = await newPage(browser.browser);
    await page.goto(collector.url);
    await until("every node", async () => Number(await page.getAttribute("#nodes", "aria-rowcount")) >= 86);
    const total = Number(await page.getAttribute("#nodes", "aria-rowcount")) - 1;
    const rowTop = (id) =>
      page.evaluate((id) => [...document.querySelectorAll("#nodes tbody a")].find((a) => a.textContent === id)?.closest("tr").getBoundingClientRect().top, id);
    const inTable = () =>
      page.$$eval("#nodes tbody tr:not(.spacer)", (trs) => trs.map((tr) => [tr.cells[1].textContent, Number(tr.getAttribute("aria-rowindex"))]));

    // 800 px show some twenty rows: the table holds them and a few more, not all.
    const atTop = await inTable();
    assert.ok(atTop.length >= 18 && atTop.length <= 45, `${atTop.length} rows in the table`);
    assert.deepEqual(atTop.map((r) => r[1]), atTop.map((r, i) => i + 2), "aria-rowindex counts from the header's 1");
    // The page is as tall as all rows: the last node can be scrolled to.
    const height = await page.evaluate(() => document.querySelector("#nodes tbody tr:not(.spacer)").getBoundingClientRect().height);
    assert.ok((await page.evaluate(() => document.querySelector("#nodes tbody").getBoundingClientRect().height)) >= total * height - 1);

    // Scrolled down, the rows in view are drawn where they belong, in order.
    await page.evaluate(() => window.scrollTo(0, 900));
    await until("the rows further down", async () => (await inTable())[0][1] > 2);
    const down = await inTable();
    assert.deepEqual(down.map((r) => r[1]), down.map((r, i) => down[0][1] + i));
    // The fleet of scroll-NN nodes, all up, stands in the sort order (state, then node ID).
    const numbers = down.map((r) => r[0]).filter((id) => id.startsWith("scroll-")).map((id) => Number(id.slice(7)));
    assert.ok(numbers.length >= 18, numbers.join());
    assert.deepEqual(numbers, numbers.map((n, i) => numbers[0] + i));
    const inView = async (id) => {
      const top = await rowTop(id);
      return top > 0 && top < 800;
    };
    assert.ok(await inView("scroll-30"), `scroll-30 in view at ${await rowTop("scroll-30")}`);
    // The spacers stand only for rows out of view: rows fill the window to its edges.
    const atEdges = await page.evaluate(() =>
      [60, 400, 795].map((y) => document.elementFromPoint(200, y)?.closest("tr")?.getAttribute("aria-rowindex") ?? "none"),
    );
    assert.ok(atEdges.every((index) => Number(index) > 1), `rows at the window's edges: ${atEdges}`);

    const status = await page.textContent("#status");
    await until("a refresh", async () => (await page.textContent("#status")) !== status, 20000);
    assert.equal(await page.evaluate(() => window.scrollY), 900);
    assert.ok(await inView("scroll-30"));
    // And so does a visit to a node view and back.
    // A click from the page itself: the driver's click would scroll the link into view first.
    await page.evaluate(() => [...document.querySelectorAll("#nodes tbody a")].find((a) => a.textContent === "scroll-30").click());
    await until("the node view", async () => !(await page.isHidden("#node-view")));
    await page.goBack();
    await until("the fleet again", async () => !(await page.isHidden("#fleet-view")));
    assert.equal(await page.evaluate(() => window.scrollY), 900);
    await until("the same rows", () => inView("scroll-30"));

    // The end of the table holds the last nodes, their sparklines drawn.
    await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
    await until("the last row", async () => (await inTable()).at(-1)[1] === total + 1);
    await until("its sparkline", async () => (await page.locator(`#nodes tbody tr[aria-rowindex="${total + 1}"] canvas`).count()) > 0, 20000);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test("the node view charts the posted values and its address opens it again", async () => {
    const id = "chart node/ü?#1";
    const values = { cpu_usage: 33.5, mem_usage: 66.25, disk_usage: 12, net_in: 2048, net_out: 1048576, uptime: 7200 };
    assert.equal(await collector.post(report(id, values)), 204);
    const page = await newPage(browser.browser);
    await page.goto(collector.url);
    await page.fill("#filter", "chart node");
    await until("its row", async () => (await rows(page)).length === 1);
    await page.click("#nodes tbody tr:not(.spacer) td.seen");
    await until("five charts", async () => (await page.locator("#charts .uplot").count()) === 5);
    assert.equal(await page.textContent("#node-title"), id);
    const shared = page.url();
    assert.match(shared, /#\/node\/chart%20node%2F%C3%BC%3F%231$/);

    // The collector answers 204 once a report is queued and commits it
    // within a moment: a view opened in between shows the values at one of
    // its next refreshes.
    const readTable = async (p) => {
      await p.click("#data-details summary");
      const cells = await until("a row of values in the data table", async () => {
        const rows = await p.$$eval("#data-table tbody tr", (trs) =>
          trs
            .map((tr) => [...tr.querySelectorAll("td")].map((td) => td.dataset.value ?? null))
            .filter((r) => r.some((v) => v !== null)),
        );
        return rows.length > 0 && rows;
      });
      return cells.map((r) => r.map((v) => (v === null ? null : Number(v))));
    };
    const want = [[33.5, 66.25, 12, 2048, 1048576, 7200]];
    await page.screenshot({ path: join(saveDir(), "node.png") });
    assert.deepEqual(await readTable(page), want);

    // The shared address, opened in a fresh browser context, shows the same node.
    const other = await newPage(browser.browser);
    await other.goto(shared.replace(/#.*/, "") + "#/node/" + encodeURIComponent(id) + "?range=1h");
    await until("its charts", async () => (await other.locator("#charts .uplot").count()) === 5);
    assert.equal(await other.textContent("#node-title"), id);
    assert.equal(await other.getAttribute('#ranges button[aria-pressed="true"]', "data-range"), "1h");
    assert.deepEqual(await readTable(other), want);

    // Every range asks for a series the collector answers.
    for (const range of ["6h", "24h", "7d", "30d", "1y"]) {
      await other.click(`#ranges button[data-range="${range}"]`);
      await until(`the ${range} charts`, async () => other.url().endsWith(range === "24h" ? "%231" : `range=${range}`));
      await until(`the ${range} data`, async () => (await other.$$eval("#data-table td[data-value]", (t) => t.length)) >= 6);
      assert.equal(await other.isHidden("#node-message"), true, range);
    }

    // Hover shows the time and the values in the legend; a drag zooms all charts.
    const plot = other.locator("#charts .uplot .u-over").first();
    const box = await plot.boundingBox();
    await other.mouse.move(box.x + box.width - 2, box.y + box.height / 2);
    await other.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    const legend = await other.textContent("#charts .uplot .u-legend");
    assert.match(legend, /Time/);
    const spans = () => other.$$eval("#charts figure", (figures) => figures.map((f) => f.dataset.span));
    const [whole] = await spans();
    await other.mouse.down();
    await other.mouse.move(box.x + box.width / 2 + 40, box.y + box.height / 2, { steps: 5 });
    await other.mouse.up();
    await until("the zoom", async () => (await spans())[0] !== whole);
    const zoomed = await spans();
    assert.equal(new Set(zoomed).size, 1, `every chart shows the zoomed span: ${zoomed}`);
    const [min, max] = zoomed[0].split(" ").map(Number);
    const [wholeMin, wholeMax] = whole.split(" ").map(Number);
    assert.ok(min > wholeMin && max < wholeMax && max - min < (wholeMax - wholeMin) / 5, zoomed[0]);
    assert.match(await other.textContent("#span"), /zoomed/);
    await plot.dblclick();
    await until("the zoom out", async () => (await spans()).every((s) => s === whole));
    assert.deepEqual(other.problems, []);
    await other.context().close();
    await page.context().close();
  });

  test("an unknown node's address says so", async () => {
    const page = await newPage(browser.browser);
    await page.goto(`${collector.url}#/node/never-reported`);
    await until("the message", async () => !(await page.isHidden("#node-message")));
    assert.match(await page.textContent("#node-message"), /No node with this ID/);
    await page.context().close();
  });

  test("dark colours follow the system, and a phone's width needs no sideways page scroll", async () => {
    const cases = [
      { name: "light", options: { colorScheme: "light" }, dark: false },
      { name: "dark", options: { colorScheme: "dark" }, dark: true },
      { name: "phone", options: { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, colorScheme: "light" }, dark: false },
    ];
    for (const c of cases) {
      const page = await newPage(browser.browser, c.options);
      await page.goto(collector.url);
      await until("rows", async () => (await rows(page)).length > 0);
      const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      const [r, g, b] = background.match(/\d+/g).map(Number);
      assert.equal(r + g + b < 150, c.dark, `${c.name}: ${background}`);
      const width = c.options.viewport?.width ?? 1280;
      assert.ok((await page.evaluate(() => document.documentElement.scrollWidth)) <= width, c.name);
      if (c.name === "phone") {
        await page.screenshot({ path: join(saveDir(), "fleet-phone.png") });
        await page.goto(`${collector.url}#/node/web-01`);
        await until("charts", async () => (await page.locator("#charts .uplot").count()) === 5);
        assert.ok((await page.evaluate(() => document.documentElement.scrollWidth)) <= width, "phone node view");
      }
      if (c.dark) await page.screenshot({ path: join(saveDir(), "fleet-dark.png") });
      assert.deepEqual(page.problems, [], c.name);
      await page.context().close();
    }
  });
});

describe("fleet page with auth", () => {
  let collector, browser;
  const auth = { user: "operator", password: "correct horse battery" };

  before(async () => {
    collector = await startCollector({ auth });
    browser = await launchBrowser();
    assert.equal(await collector.post(report("secured-01")), 204);
  });

  after(async () => {
    await browser?.close();
    await collector?.stop();
  });

  test("the page and its API need the credentials, and work once they are given", async () => {
    const cases = [
      { name: "none", credentials: undefined, ok: false },
      { name: "wrong", credentials: { username: auth.user, password: "wrong" }, ok: false },
      { name: "right", credentials: { username: auth.user, password: auth.password }, ok: true },
    ];
    for (const c of cases) {
      const page = await newPage(browser.browser, c.credentials ? { httpCredentials: c.credentials } : {});
      // Wrong credentials end in a network error after the browser's retries.
      const response = await page.goto(collector.url).catch((error) => error);
      if (c.ok || !(response instanceof Error)) assert.equal(response.status(), c.ok ? 200 : 401, c.name);
      else assert.match(response.message, /ERR_INVALID_AUTH_CREDENTIALS/, c.name);
      if (!c.ok) assert.equal(await page.locator("#nodes tbody tr").count(), 0, `${c.name}: no rows`);
      if (c.ok) {
        await until("the row", async () => (await rows(page)).some((r) => r[1] === "secured-01"));
        await page.goto(`${collector.url}#/node/secured-01`);
        await until("charts", async () => (await page.locator("#charts .uplot").count()) === 5);
        assert.deepEqual(page.problems, []);
      }
      await page.context().close();
    }
    for (const path of ["/", "/main.js", "/api/nodes", "/api/nodes/secured-01/series?from=0&to=60&step=60"]) {
      const response = await fetch(`${collector.base}${path}`);
      assert.equal(response.status, 401, path);
      assert.match(response.headers.get("www-authenticate") ?? "", /^Basic/, path);
    }
  });
});
