// Pure formatting and parsing helpers of the fleet page: text in, text out.

const RATE_UNITS = ["B/s", "KiB/s", "MiB/s", "GiB/s", "TiB/s", "PiB/s", "EiB/s"];

/** A byte rate in binary units: "0 B/s", "512 B/s", "1.5 KiB/s", "12 MiB/s". */
export function formatRate(bytesPerSecond) {
  if (!Number.isFinite(bytesPerSecond) || bytesPerSecond < 0) return "–";
  let value = bytesPerSecond;
  let unit = 0;
  while (value >= 1024 && unit < RATE_UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  if (unit === 0) return `${Math.round(value)} B/s`;
  // Three significant digits at most, without a trailing ".0".
  const digits = value < 10 ? 1 : 0;
  let text = value.toFixed(digits);
  if (text.endsWith(".0")) text = text.slice(0, -2);
  // 1023.7 KiB/s rounds to "1024 KiB/s": show it as the next unit instead.
  if (Number(text) >= 1024 && unit < RATE_UNITS.length - 1) return `1 ${RATE_UNITS[unit + 1]}`;
  return `${text} ${RATE_UNITS[unit]}`;
}

/** An uptime in its two largest units: "12 d 3 h", "5 h 7 min", "4 min", "42 s". */
export function formatUptime(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return "–";
  const s = Math.floor(seconds);
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (d > 0) return `${d} d ${h} h`;
  if (h > 0) return `${h} h ${m} min`;
  if (m > 0) return `${m} min`;
  return `${s} s`;
}

/** The time since a moment, both in milliseconds: "4 s ago", "3 min ago", "2 h ago", "5 d ago". */
export function formatAgo(thenMs, nowMs) {
  if (!Number.isFinite(thenMs)) return "never";
  const s = Math.max(0, Math.round((nowMs - thenMs) / 1000));
  if (s < 120) return `${s} s ago`;
  if (s < 7200) return `${Math.floor(s / 60)} min ago`;
  if (s < 172800) return `${Math.floor(s / 3600)} h ago`;
  return `${Math.floor(s / 86400)} d ago`;
}

/** A percentage with one decimal at most: "12.5 %", "100 %". */
export function formatPercent(value) {
  if (!Number.isFinite(value)) return "–";
  const text = value.toFixed(1);
  return `${text.endsWith(".0") ? text.slice(0, -2) : text} %`;
}

/**
 * The ranges of the node view: name, length in seconds, step asked of the
 * series API. A step holds three reports at least (one every 5 s), so that a
 * report arriving a little late leaves no empty step and no gap in a line;
 * the collector picks the tier of its store by the step.
 */
export const RANGES = [
  { name: "1h", seconds: 3600, step: 15 },
  { name: "6h", seconds: 6 * 3600, step: 60 },
  { name: "24h", seconds: 86400, step: 300 },
  { name: "7d", seconds: 7 * 86400, step: 1800 },
  { name: "30d", seconds: 30 * 86400, step: 7200 },
  { name: "1y", seconds: 365 * 86400, step: 86400 },
];

export const DEFAULT_RANGE = "24h";

/**
 * The view a location hash names: {view: "fleet"} or {view: "node", id, range}.
 * "#/node/<percent-encoded id>?range=7d"; an unknown range falls back to the default,
 * an undecodable id to the fleet.
 */
export function parseRoute(hash) {
  const path = hash.startsWith("#") ? hash.slice(1) : hash;
  const match = /^\/node\/([^?]+)(?:\?(.*))?$/.exec(path);
  if (!match) return { view: "fleet" };
  let id;
  try {
    id = decodeURIComponent(match[1]);
  } catch {
    return { view: "fleet" };
  }
  const range = new URLSearchParams(match[2] ?? "").get("range");
  return { view: "node", id, range: RANGES.some((r) => r.name === range) ? range : DEFAULT_RANGE };
}

/** The hash of a node's view; every character of the id that could end the path is encoded. */
export function nodeHash(id, range = DEFAULT_RANGE) {
  const suffix = range === DEFAULT_RANGE ? "" : `?range=${range}`;
  return `#/node/${encodeURIComponent(id)}${suffix}`;
}

const STATE_ORDER = { down: 0, late: 1, up: 2 };

/** Compares two nodes by a column for sorting; ties fall back to the node ID. */
export function compareNodes(a, b, key) {
  let d = 0;
  if (key === "state") d = (STATE_ORDER[a.state] ?? -1) - (STATE_ORDER[b.state] ?? -1);
  else if (key === "node_id" || key === "address") d = String(a[key]).localeCompare(String(b[key]));
  else if (key === "last_seen") d = (b.seenMs || 0) - (a.seenMs || 0);
  else d = (a[key] ?? -Infinity) - (b[key] ?? -Infinity);
  if (d !== 0) return d;
  return a.node_id < b.node_id ? -1 : a.node_id > b.node_id ? 1 : 0;
}
