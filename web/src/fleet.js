// The fleet view: the counts of up, late and down nodes and a table of every
// node, sortable and filtered, of which only the rows in view are drawn.
import { serverNow } from "./collector.js";
import { $, el, setText } from "./dom.js";
import { compareNodes, nodeHash } from "./format.js";
import { COLUMN_COUNT, Row } from "./row.js";
import { Sparklines } from "./sparklines.js";

// Rows drawn beyond each edge of the window, so that a short scroll shows
// rows that are already there.
const OVERSCAN = 10;
// Until a row has been measured: the height that style.css gives it.
const ROW_HEIGHT = 37;

// The table holds only the rows in the window (plus the overscan) between two
// spacer rows as tall as the rows above and below it: the browser lays out
// and styles some fifty rows, whatever the size of the fleet. aria-rowcount
// and aria-rowindex tell assistive technology where those rows stand.
export class Fleet {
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
