// What the page's views share in the DOM. Everything the collector sends
// (node IDs and addresses above all) reaches the DOM as text only:
// textContent and text nodes, never innerHTML.

export const $ = (id) => document.getElementById(id);

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

// The theme's colours for the charts, read once per theme: reading a computed
// style while rows change forces the browser to restyle the whole table.
let colours = new Map();

/** The value of a CSS custom property of the page's theme, such as "--cpu". */
export function css(name) {
  if (!colours.has(name)) colours.set(name, getComputedStyle(document.documentElement).getPropertyValue(name).trim());
  return colours.get(name);
}

/** Forgets the colours read so far: the theme changed. */
export function forgetColours() {
  colours = new Map();
}

const BADGE = { up: "▲ up", late: "◆ late", down: "✕ down" };

/** Shows a node's state in a badge: colour, symbol and word. */
export function setBadge(badge, state) {
  const known = state in BADGE ? state : "down";
  const text = BADGE[state] ?? String(state);
  if (badge.textContent !== text) {
    badge.textContent = text;
    badge.className = `badge ${known}`;
  }
}
