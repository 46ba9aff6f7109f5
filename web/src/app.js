// The fleet page: a table of every node, refreshed every five seconds, and a
// node view with charts of its history. Everything the collector sends (node
// IDs and addresses above all) reaches the DOM as text only: textContent,
// never innerHTML.
import {
  RANGES,
  compareNodes,
  formatAgo,
  formatPercent,
  formatRate,
  formatUptime,
  nodeHash,
  parseRoute,
  toSeconds,
} from "./format.js";

const REFRESH_MS = 5000;
const SPARK_SECONDS = 3600;
const SPARK_FETCHES = 4; // sparkline series fetched at once
const $ = (id) => document.getElementById(id);

// The collector's clock minus ours, from the Date header of its answers, so
// that "4 s ago" holds on a browser whose clock is off.
let clockSkewMs = 0;
const serverNow = () => Date.now() + clockSkewMs;

async function getJson(path) {
  const response = await fetch(path, { headers: { Accept: "application/json" }, cache: "no-store" });
  const date = Date.parse(response.headers.get("Date") ?? "");
  if (Number.isFinite(date)) {
    const skew = date - Date.now();
    // The header has whole seconds: only a larger difference is the clocks'.
    clockSkewMs = Math.abs(skew) > 1500 ? skew : 0;
  }
  if (!response.ok) {
    const error = new Error(`${response.status} ${response.statusText}`.trim());
    error.status = response.status;
    throw error;
  }
  return response.json();
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function showStatus(text, isError = false) {
  const status = $("status");
  setText(status, text);
  status.classList.toggle("error", isError);
}

function describeError(error) {
  if (error.status === 401) return "The collector asks for credentials: reload the page to sign in.";
  if (error.status) return `The collector answered ${error.message}.`;
  return "The collector cannot be reached; retrying.";
}

// The theme's colours for the charts, read once per theme: reading a computed
// style while rows change forces the browser to restyle the whole table.
let colours = new Map();
const css = (name) => {
  if (!colours.has(name)) colours.set(name, getComputedStyle(document.documentElement).getPropertyValue(name).trim());
  return colours.get(name);
};

// ---------------------------------------------------------------- fleet view

const BADGE = { up: "▲ up", late: "◆ late", down: "✕ down" };

function setBadge(badge, state) {
  const known = state in BADGE ? state : "down";
  const text = BADGE[state] ?? String(state);
  if (badge.textContent !== text) {
    badge.textContent = text;
    badge.className = `badge ${known}`;
  }
}

// One row's cells, built once and cloned for each node: a clone costs far
// less than the thirty-odd elements made one by one.
const ROW_TEMPLATE = (() => {
  const tr = el("tr");
  const cell = (className) => tr.appendChild(el("td", className));
  cell("state").appendChild(el("span", "badge"));
  cell("id").appendChild(el("a"));
  cell("addr");
  cell("seen");
  for (let i = 0; i < 3; i++) {
    const box = cell("pct-cell").appendChild(el("div", "pct"));
    box.appendChild(el("span", "bar")).appendChild(el("span", "fill"));
    box.appendChild(el("span", "val"));
  }
  cell("num");
  cell("num");
  cell("num");
  cell("spark");
  return tr;
})();
const COLUMN_COUNT = ROW_TEMPLATE.cells.length;

// A text node's value is written only when it changed; the last one is kept
// here, so that a refresh reads nothing back from the DOM.
class Text {
  constructor(parent) {
    this.node = parent.appendChild(document.createTextNode(""));
    this.value = "";
  }

  set(value) {
    if (value !== this.value) this.node.nodeValue = this.value = value;
  }
}

// One node of the fleet. Its table row is made the first time it scrolls into
// view and written only while it is in the table: a refresh of rows out of
// view costs nothing but the new record.
class Row {
  constructor(id) {
    this.id = id;
    this.node = null;
    this.address = null;
    this.searchText = id.toLowerCase();
    this.tr = null;
  }

  take(node) {
    this.node = node;
    const address = node.address ?? "";
    if (address !== this.address) {
      this.address = address;
      this.searchText = `${this.id}\n${address}`.toLowerCase();
    }
  }

  /** The row's element, made on first use. */
  element() {
    if (this.tr) return this.tr;
    this.tr = ROW_TEMPLATE.cloneNode(true);
    const cells = this.tr.cells;
    this.badge = cells[0].firstChild;
    const link = cells[1].firstChild;
    link.textContent = this.id;
    link.href = nodeHash(this.id);
    cells[1].title = this.id;
    this.addressCell = cells[2];
    this.addressText = new Text(cells[2]);
    this.seen = new Text(cells[3]);
    this.pcts = ["cpu_usage", "mem_usage", "disk_usage"].map((key, i) => {
      const box = cells[4 + i].firstChild;
      return { key, fill: box.firstChild.firstChild, val: new Text(box.lastChild), last: NaN };
    });
    this.netIn = new Text(cells[7]);
    this.netOut = new Text(cells[8]);
    this.uptime = new Text(cells[9]);
    this.sparkCell = cells[10];
    this.sparkCell.dataset.id = this.id;
    this.state = "";
    this.rowIndex = 0;
    return this.tr;
  }

  /** Writes the node's values into its row, the ones that changed only. */
  paint(nowMs, rowIndex) {
    const node = this.node;
    if (rowIndex !== this.rowIndex) {
      this.rowIndex = rowIndex;
      this.tr.setAttribute("aria-rowindex", String(rowIndex));
    }
    if (node.state !== this.state) {
      this.state = node.state;
      this.tr.dataset.state = node.state;
      setBadge(this.badge, node.state);
    }
    if (this.address !== this.addressText.value) {
      this.addressText.set(this.address);
      this.addressCell.title = this.address;
    }
    this.seen.set(formatAgo(node.seenMs, nowMs));
    for (const p of this.pcts) {
      const v = node[p.key];
      if (v === p.last) continue;
      p.last = v;
      const clamped = Number.isFinite(v) ? Math.min(100, Math.max(0, v)) : 0;
      p.fill.style.width = `${clamped}%`;
      p.fill.classList.toggle("high", clamped >= 90);
      p.val.set(formatPercent(v));
    }
    this.netIn.set(formatRate(node.net_in));
    this.netOut.set(formatRate(node.net_out));
    this.uptime.set(formatUptime(node.uptime));
  }
}

class Sparklines {
  // One small uPlot per visible row, with the last hour of CPU and memory:
  // fetched once from the series API (one-minute steps) when the row comes
  // into view, then extended by the values of each refresh. Rows out of view
  // keep no chart, so a fleet of any size costs the same.
  constructor() {
    this.charts = new Map(); // id -> {plot, data: [t[], cpu[], mem[]]}
    this.queue = [];
    this.running = 0;
    this.observer = new IntersectionObserver((entries) => this.onView(entries), { rootMargin: "200px 0px" });
  }

  observe(cell) {
    this.observer.observe(cell);
  }

  unobserve(cell) {
    this.observer.unobserve(cell);
    this.queue = this.queue.filter((q) => q.cell !== cell);
    this.drop(cell.dataset.id);
  }

  onView(entries) {
    for (const entry of entries) {
      const id = entry.target.dataset.id;
      if (entry.isIntersecting) {
        if (!this.charts.has(id) && !this.queue.some((q) => q.id === id)) {
          this.queue.push({ id, cell: entry.target });
        }
      } else {
        this.queue = this.queue.filter((q) => q.id !== id);
        this.drop(id);
      }
    }
    this.pump();
  }

  drop(id) {
    const chart = this.charts.get(id);
    if (!chart) return;
    chart.plot?.destroy();
    this.charts.delete(id);
  }

  pump() {
    while (this.running < SPARK_FETCHES && this.queue.length > 0) {
      const { id, cell } = this.queue.shift();
      const entry = { plot: null, data: [[], [], []] };
      this.charts.set(id, entry);
      this.running++;
      const to = Math.floor(serverNow() / 1000);
      const path = `api/nodes/${encodeURIComponent(id)}/series?from=${to - SPARK_SECONDS}&to=${to}&step=60`;
      getJson(path)
        .then((series) => {
          if (this.charts.get(id) !== entry) return;
          const t = Array.from(toSeconds(series.t ?? []));
          entry.data = [t, Array.from(series.cpu_usage ?? []), Array.from(series.mem_usage ?? [])];
          this.draw(id, cell, entry);
        })
        .catch(() => {
          if (this.charts.get(id) === entry) this.draw(id, cell, entry);
        })
        .finally(() => {
          this.running--;
          this.pump();
        });
    }
  }

  draw(id, cell, entry) {
    const box = cell.firstChild ?? cell.appendChild(el("div", "spark-box"));
    box.title = `CPU and memory of ${id} over the last hour`;
    const line = (color) => ({ stroke: css(color), width: 1.25, points: { show: false } });
    entry.plot = new window.uPlot(
      {
        width: 120,
        height: 30,
        pxAlign: false,
        cursor: { show: false },
        select: { show: false },
        legend: { show: false },
        axes: [{ show: false }, { show: false }],
        scales: { x: { time: false }, y: { range: [0, 100] } },
        series: [{}, line("--cpu"), line("--mem")],
      },
      entry.data,
      box,
    );
  }

  /** Adds each visible node's newest values and drops what is older than an hour. */
  extend(rows, nowSeconds) {
    for (const [id, entry] of this.charts) {
      const node = rows.get(id)?.node;
      if (!entry.plot || !node || !Number.isFinite(node.seenMs)) continue;
      const [t, cpu, mem] = entry.data;
      const seen = node.seenMs / 1000;
      if (t.length > 0 && t[t.length - 1] >= seen) continue;
      t.push(seen);
      cpu.push(node.cpu_usage);
      mem.push(node.mem_usage);
      let old = 0;
      while (old < t.length && t[old] < nowSeconds - SPARK_SECONDS) old++;
      if (old > 0) entry.data.forEach((column) => column.splice(0, old));
      entry.plot.setData(entry.data);
    }
  }

  redrawAll() {
    for (const [id, entry] of this.charts) {
      if (!entry.plot) continue;
      const cell = entry.plot.root.parentNode.parentNode;
      entry.plot.destroy();
      this.draw(id, cell, entry);
    }
  }
}

// Rows drawn beyond each edge of the window, so that a short scroll shows
// rows that are already there.
const OVERSCAN = 10;
// Until a row has been measured: the height that style.css gives it.
const ROW_HEIGHT = 37;

// The table holds only the rows in the window (plus the overscan) between two
// spacer rows as tall as the rows above and below it: the browser lays out
// and styles some fifty rows, whatever the size of the fleet. aria-rowcount
// and aria-rowindex tell assistive technology where those rows stand.
class Fleet {
  constructor() {
    this.rows = new Map();
    this.latest = new Map();
    this.order = []; // every row, sorted
    this.shown = []; // the sorted rows that pass the filter
    this.attached = []; // the rows now in the table, in order
    this.sortKey = "state";
    this.sortDir = 1;
    this.filter = "";
    this.table = $("nodes");
    this.tbody = this.table.tBodies[0];
    this.spacerAbove = this.spacer();
    this.spacerBelow = this.spacer();
    this.rowHeight = 0;
    this.sparks = new Sparklines();
    this.firstRender = true;
    this.visible = true;
    this.pending = null;
    this.frame = 0;

    this.rowOf = new WeakMap();
    this.tbody.addEventListener("click", (event) => {
      if (event.target.closest("a")) return; // the link navigates by itself
      const tr = event.target.closest("tr");
      const row = tr && this.rowOf.get(tr);
      if (row) location.hash = nodeHash(row.id);
    });
    for (const th of document.querySelectorAll("#nodes th[data-key]")) {
      th.querySelector("button").addEventListener("click", () => this.sortBy(th.dataset.key));
    }
    const input = $("filter");
    input.addEventListener("input", () => {
      this.filter = input.value.trim().toLowerCase();
      this.applyFilter();
    });
    const onMove = () => {
      if (this.frame || !this.visible) return;
      this.frame = requestAnimationFrame(() => {
        this.frame = 0;
        if (this.visible) this.layout();
      });
    };
    window.addEventListener("scroll", onMove, { passive: true });
    // A new width or zoom may give the rows a new height: measured again.
    window.addEventListener(
      "resize",
      () => {
        this.rowHeight = 0;
        onMove();
      },
      { passive: true },
    );
  }

  spacer() {
    const tr = el("tr", "spacer");
    tr.setAttribute("aria-hidden", "true");
    tr.appendChild(el("td")).colSpan = COLUMN_COUNT;
    return tr;
  }

  sortBy(key) {
    this.sortDir = this.sortKey === key ? -this.sortDir : 1;
    this.sortKey = key;
    for (const th of document.querySelectorAll("#nodes th[data-key]")) {
      if (th.dataset.key === key) th.setAttribute("aria-sort", this.sortDir > 0 ? "ascending" : "descending");
      else th.removeAttribute("aria-sort");
    }
    this.applyOrder();
    this.layout();
  }

  /**
   * Takes one /api/nodes answer: the counts and the node view's header follow
   * at once, the table now or, while the node view is open, on return.
   */
  take(nodes) {
    this.latest = new Map();
    const counts = { up: 0, late: 0, down: 0 };
    for (const node of nodes) {
      if (typeof node?.node_id !== "string" || this.latest.has(node.node_id)) continue;
      node.seenMs = Date.parse(node.last_seen);
      this.latest.set(node.node_id, node);
      if (node.state in counts) counts[node.state]++;
    }
    for (const state of Object.keys(counts)) setText($(`count-${state}`), String(counts[state]));
    this.pending = this.latest;
    if (this.visible) this.render();
  }

  render() {
    const nodes = this.pending;
    if (!nodes) return;
    this.pending = null;
    for (const node of nodes.values()) {
      let row = this.rows.get(node.node_id);
      if (!row) {
        row = new Row(node.node_id);
        this.rows.set(row.id, row);
      }
      row.take(node);
    }
    for (const id of this.rows.keys()) {
      if (!nodes.has(id)) this.rows.delete(id);
    }
    this.applyOrder();
    this.layout();
    this.sparks.extend(this.rows, serverNow() / 1000);
    $("empty").hidden = this.rows.size > 0;
    if (this.firstRender && this.rows.size > 0) {
      this.firstRender = false;
      // Once the frame that shows the table is drawn.
      requestAnimationFrame(() => setTimeout(() => performance.mark("qorva:fleet-table")));
    }
  }

  applyOrder() {
    this.order = [...this.rows.values()].sort((a, b) => this.sortDir * compareNodes(a.node, b.node, this.sortKey));
    this.shown = this.filter === "" ? this.order : this.order.filter((row) => row.searchText.includes(this.filter));
    const total = this.rows.size;
    setText($("shown"), this.filter === "" ? `${total} nodes` : `${this.shown.length} of ${total} nodes`);
    this.table.setAttribute("aria-rowcount", String(this.shown.length + 1));
  }

  applyFilter() {
    this.applyOrder();
    this.layout();
  }

  /** Puts the rows in the window into the table, and writes their values. */
  layout() {
    const height = this.rowHeight || ROW_HEIGHT;
    // Where the window lies in the table's body, in rows.
    const top = this.tbody.getBoundingClientRect().top;
    const first = Math.max(0, Math.floor(-top / height) - OVERSCAN);
    const last = Math.min(this.shown.length, Math.ceil((window.innerHeight - top) / height) + OVERSCAN);
    const rows = this.shown.slice(first, Math.max(first, last));

    const same = rows.length === this.attached.length && rows.every((row, i) => row === this.attached[i]);
    if (!same) {
      const kept = new Set(rows);
      for (const row of this.attached) {
        if (!kept.has(row)) this.sparks.unobserve(row.sparkCell);
      }
      const before = new Set(this.attached);
      for (const row of rows) {
        if (before.has(row)) continue;
        this.rowOf.set(row.element(), row);
        this.sparks.observe(row.sparkCell);
      }
      this.attached = rows;
      this.tbody.replaceChildren(this.spacerAbove, ...rows.map((row) => row.tr), this.spacerBelow);
    }
    this.spacerAbove.style.height = `${first * height}px`;
    this.spacerBelow.style.height = `${(this.shown.length - first - rows.length) * height}px`;
    this.spacerAbove.hidden = first === 0;
    this.spacerBelow.hidden = first + rows.length === this.shown.length;
    const now = serverNow();
    rows.forEach((row, i) => row.paint(now, first + i + 2));
    // The rows' real height, from the first rows drawn and again after each
    // resize: the spacers and the window follow it.
    if (!this.rowHeight && rows.length > 0) {
      this.rowHeight = rows[0].tr.getBoundingClientRect().height || ROW_HEIGHT;
      if (Math.abs(this.rowHeight - height) >= 0.5) this.layout();
    }
  }
}

// ----------------------------------------------------------------- node view

const CHARTS = [
  { key: "cpu_usage", title: "CPU", unit: "%", color: "--cpu" },
  { key: "mem_usage", title: "Memory", unit: "%", color: "--mem" },
  { key: "disk_usage", title: "Disk", unit: "%", color: "--disk" },
  {
    key: "net",
    title: "Network",
    unit: "rate",
    series: [
      { key: "net_in", label: "in", color: "--net-in" },
      { key: "net_out", label: "out", color: "--net-out" },
    ],
  },
  { key: "uptime", title: "Uptime", unit: "uptime", color: "--uptime" },
];

const COLUMNS = [
  { key: "cpu_usage", label: "CPU", format: formatPercent },
  { key: "mem_usage", label: "Memory", format: formatPercent },
  { key: "disk_usage", label: "Disk", format: formatPercent },
  { key: "net_in", label: "Net in", format: formatRate },
  { key: "net_out", label: "Net out", format: formatRate },
  { key: "uptime", label: "Uptime", format: formatUptime },
];

function valueFormatter(unit) {
  if (unit === "%") return formatPercent;
  if (unit === "rate") return formatRate;
  return formatUptime;
}

function formatTime(seconds) {
  return new Date(seconds * 1000).toLocaleString(undefined, { hour12: false });
}

class NodeView {
  constructor(fleet) {
    this.fleet = fleet;
    this.id = null;
    this.range = null;
    this.plots = [];
    this.data = null;
    this.loading = 0;
    const ranges = $("ranges");
    for (const range of RANGES) {
      const button = ranges.appendChild(el("button", null, range.name));
      button.type = "button";
      button.dataset.range = range.name;
      button.addEventListener("click", () => {
        history.replaceState(null, "", nodeHash(this.id, range.name));
        this.open(this.id, range.name);
      });
    }
    $("data-details").addEventListener("toggle", () => this.fillTable());
    let width = 0;
    new ResizeObserver(() => {
      const now = $("charts").clientWidth;
      if (now === width) return;
      width = now;
      for (const plot of this.plots) plot.setSize({ width: this.plotWidth(plot.root.parentNode), height: 240 });
    }).observe($("charts"));
  }

  plotWidth(box) {
    return Math.max(200, box.clientWidth);
  }

  open(id, range) {
    const changed = id !== this.id || range !== this.range;
    this.id = id;
    this.range = range;
    setText($("node-title"), id);
    document.title = `${id} · qorva-collector`;
    for (const button of $("ranges").children) {
      button.setAttribute("aria-pressed", String(button.dataset.range === range));
    }
    this.showHeader();
    if (changed) {
      this.destroy();
      this.load(true);
    }
  }

  close() {
    this.id = null;
    this.destroy();
  }

  destroy() {
    for (const plot of this.plots) plot.destroy();
    this.plots = [];
    this.data = null;
    $("charts").replaceChildren();
    $("data-table").replaceChildren();
  }

  showHeader() {
    const node = this.fleet.latest.get(this.id);
    const badge = $("node-state");
    if (node) setBadge(badge, node.state);
    badge.hidden = !node;
    setText($("node-address"), node?.address ?? "");
  }

  refresh() {
    if (this.id === null) return;
    this.showHeader();
    this.load(false);
  }

  async load(first) {
    const id = this.id;
    const range = RANGES.find((r) => r.name === this.range);
    const to = Math.floor(serverNow() / 1000);
    const from = to - range.seconds;
    const ticket = ++this.loading;
    const message = $("node-message");
    try {
      const series = await getJson(
        `api/nodes/${encodeURIComponent(id)}/series?from=${from}&to=${to}&step=${range.step}`,
      );
      if (ticket !== this.loading || id !== this.id) return;
      message.hidden = true;
      this.show(series, first);
    } catch (error) {
      if (ticket !== this.loading || id !== this.id) return;
      message.textContent = error.status === 404 ? "No node with this ID has reported to the collector." : describeError(error);
      message.hidden = false;
      if (error.status === 404) this.destroy();
    }
  }

  show(series, first) {
    const t = toSeconds(series.t ?? []);
    // uPlot draws a gap for null (an empty step), so the columns stay plain arrays.
    const plain = (key) => Array.from(series[key] ?? []);
    this.data = { t, columns: Object.fromEntries(COLUMNS.map((c) => [c.key, plain(c.key)])) };
    if (first || this.plots.length === 0) {
      this.build();
    } else {
      // A refresh keeps a zoomed span; otherwise the charts follow the data.
      const zoomed = this.plots.some((p) => p.zoomed);
      this.plots.forEach((plot, i) => plot.setData(this.chartData(CHARTS[i]), !zoomed));
    }
    if ($("data-details").open) this.fillTable();
    requestAnimationFrame(() => setTimeout(() => performance.mark("qorva:node-charts")));
  }

  chartData(chart) {
    const keys = chart.series ? chart.series.map((s) => s.key) : [chart.key];
    return [this.data.t, ...keys.map((k) => this.data.columns[k])];
  }

  build() {
    const box = $("charts");
    box.replaceChildren();
    this.plots = [];
    const sync = window.uPlot.sync("node");
    for (const chart of CHARTS) {
      const figure = box.appendChild(el("figure", "chart"));
      figure.appendChild(el("figcaption", null, chart.title));
      const plotBox = figure.appendChild(el("div", "plot"));
      const format = valueFormatter(chart.unit);
      const lines = chart.series ?? [{ key: chart.key, label: chart.title, color: chart.color }];
      const axisColor = css("--muted");
      const grid = { stroke: css("--grid"), width: 1 };
      const plot = new window.uPlot(
        {
          width: this.plotWidth(plotBox),
          height: 240,
          cursor: { sync: { key: sync.key, setSeries: false }, drag: { x: true, y: false } },
          scales: {
            x: { time: true },
            y: chart.unit === "%" ? { range: [0, 100] } : { range: (u, min, max) => [0, max > 0 ? max * 1.1 : 1] },
          },
          axes: [
            { stroke: axisColor, grid, ticks: grid },
            {
              stroke: axisColor,
              grid,
              ticks: grid,
              size: chart.unit === "%" ? 60 : 84,
              values: (u, splits) => splits.map((v) => format(v)),
            },
          ],
          series: [
            { label: "Time", value: (u, v) => (v === null ? "–" : formatTime(v)) },
            ...lines.map((line) => ({
              label: line.label,
              stroke: css(line.color),
              width: 1.5,
              fill: chart.series ? undefined : `${css(line.color)}22`,
              value: (u, v) => (v === null || v === undefined ? "–" : format(v)),
            })),
          ],
          hooks: {
            setScale: [(u, key) => this.onScale(u, key)],
          },
        },
        this.chartData(chart),
        plotBox,
      );
      sync.sub(plot);
      plot.root.dataset.chart = chart.key;
      this.plots.push(plot);
    }
  }

  // A drag across one chart zooms all of them to the same span; a
  // double-click zooms them all out.
  onScale(u, key) {
    if (key !== "x") return;
    const t = this.data?.t ?? [];
    const { min, max } = u.scales.x;
    u.zoomed = t.length > 0 && (min > t[0] + 1 || max < t[t.length - 1] - 1);
    u.root.parentNode.parentNode.dataset.span = `${min} ${max}`;
    if (u === this.plots[0] || this.plots.length === 0) this.showSpan(min, max, u.zoomed);
    if (this.syncing) return;
    this.syncing = true;
    for (const plot of this.plots) {
      if (plot !== u && plot.scales.x.min !== min) plot.setScale("x", { min, max });
    }
    this.syncing = false;
  }

  // The span on show, in words: the charts' axes are drawn, not written.
  showSpan(min, max, zoomed) {
    if (!Number.isFinite(min) || !Number.isFinite(max)) return;
    const text = `${formatTime(min)} – ${formatTime(max)}${zoomed ? " (zoomed: double-click a chart to zoom out)" : ""}`;
    setText($("span"), text);
  }

  fillTable() {
    const table = $("data-table");
    if (!$("data-details").open || !this.data) return;
    const head = el("thead").appendChild(el("tr"));
    head.appendChild(el("th", null, "Time"));
    for (const c of COLUMNS) head.appendChild(el("th", null, c.label));
    const body = el("tbody");
    const { t, columns } = this.data;
    for (let i = t.length - 1; i >= 0; i--) {
      const tr = body.appendChild(el("tr"));
      const time = tr.appendChild(el("th", null, formatTime(t[i])));
      time.scope = "row";
      time.dataset.t = String(t[i]);
      for (const c of COLUMNS) {
        const v = columns[c.key][i];
        const td = tr.appendChild(el("td", null, v === null || v === undefined ? "–" : c.format(v)));
        if (v !== null && v !== undefined) td.dataset.value = String(v);
      }
    }
    table.replaceChildren(head.parentNode, body);
  }

  rebuild() {
    if (!this.data || this.plots.length === 0) return;
    const { min, max } = this.plots[0].scales.x;
    const zoomed = this.plots[0].zoomed;
    for (const plot of this.plots) plot.destroy();
    this.build();
    if (zoomed) this.plots.forEach((p) => p.setScale("x", { min, max }));
  }
}

// ------------------------------------------------------------------ the page

const fleet = new Fleet();
const nodeView = new NodeView(fleet);
let fleetScroll = 0;

function route() {
  const target = parseRoute(location.hash);
  const fleetShown = !$("fleet-view").hidden;
  if (target.view === "node") {
    if (fleetShown) fleetScroll = window.scrollY;
    $("fleet-view").hidden = true;
    $("node-view").hidden = false;
    fleet.visible = false;
    nodeView.open(target.id, target.range);
    if (fleetShown) window.scrollTo(0, 0);
  } else {
    nodeView.close();
    $("node-view").hidden = true;
    $("fleet-view").hidden = false;
    document.title = "Fleet · qorva-collector";
    fleet.visible = true;
    fleet.render();
    if (!fleetShown) window.scrollTo(0, fleetScroll);
  }
}

async function poll() {
  const started = performance.now();
  try {
    const answer = await getJson("api/nodes");
    const nodes = Array.isArray(answer) ? answer : (answer?.nodes ?? []);
    const fetched = performance.now();
    fleet.take(nodes);
    nodeView.refresh();
    performance.measure("qorva:refresh-script", { start: fetched, end: performance.now() });
    showStatus(`Updated ${new Date().toLocaleTimeString(undefined, { hour12: false })}`);
  } catch (error) {
    showStatus(describeError(error), true);
  }
  // Every five seconds from the start of the last poll, never two at once.
  setTimeout(poll, Math.max(0, REFRESH_MS - (performance.now() - started)));
}

history.scrollRestoration = "manual";
window.addEventListener("hashchange", route);
matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => {
  colours = new Map();
  fleet.sparks.redrawAll();
  nodeView.rebuild();
});
route();
poll();
