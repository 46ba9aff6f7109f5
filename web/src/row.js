// One node's row in the fleet table: made from a template the first time it
// comes into view, then written only where a value changed.
import { el, setBadge } from "./dom.js";
import { formatAgo, formatPercent, formatRate, formatUptime, nodeHash } from "./format.js";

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
export const COLUMN_COUNT = ROW_TEMPLATE.cells.length;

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
export class Row {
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
