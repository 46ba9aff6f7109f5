// The fleet table's sparklines: one small uPlot per visible row, with the
// last hour of CPU and memory.
import uPlot from "./uPlot.esm.js";
import { getSeries, serverNow } from "./collector.js";
import { css, el } from "./dom.js";

const SPARK_SECONDS = 3600;
const SPARK_FETCHES = 4; // sparkline series fetched at once

export class Sparklines {
  // Each chart's series is fetched once from the series API (one-minute
  // steps) when its row comes into view, then extended by the values of each
  // refresh. Rows out of view keep no chart, so a fleet of any size costs the
  // same.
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
      getSeries(id, to - SPARK_SECONDS, to, 60)
        .then((series) => {
          if (this.charts.get(id) !== entry) return;
          entry.data = [series.t, series.cpu_usage, series.mem_usage];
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
    entry.plot = new uPlot(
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
