// The node view: one node's history in five charts that zoom together, over
// a range of the reader's choice, and the same figures in a data table.
import uPlot from "./uPlot.esm.js";
import { describeError, getSeries, serverNow } from "./collector.js";
import { $, css, el, setBadge, setText } from "./dom.js";
import { RANGES, formatPercent, formatRate, formatUptime, nodeHash } from "./format.js";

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

export class NodeView {
  /** `fleet` holds the nodes' last records, for the view's header. */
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
      const series = await getSeries(id, from, to, range.step);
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
    // uPlot draws a gap for null (an empty step): the columns go to the charts as they come.
    this.data = { t: series.t, columns: Object.fromEntries(COLUMNS.map((c) => [c.key, series[c.key]])) };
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
    const sync = uPlot.sync("node");
    for (const chart of CHARTS) {
      const figure = box.appendChild(el("figure", "chart"));
      figure.appendChild(el("figcaption", null, chart.title));
      const plotBox = figure.appendChild(el("div", "plot"));
      const format = valueFormatter(chart.unit);
      const lines = chart.series ?? [{ key: chart.key, label: chart.title, color: chart.color }];
      const axisColor = css("--muted");
      const grid = { stroke: css("--grid"), width: 1 };
      const plot = new uPlot(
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
