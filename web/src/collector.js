// The collector's API as the page uses it (a file not named api.js: the
// collector keeps every path under /api for its API). Two answers, both JSON:
//   GET api/nodes                       an array of nodes, one object each:
//                                       node_id, state, last_seen (RFC 3339),
//                                       address and the last report's figures
//   GET api/nodes/{id}/series?from&to&step
//                                       columns: t (Unix seconds, one per step)
//                                       and one per figure, null for an empty step
// and the collector's clock as its answers show it.

// The collector's clock minus ours, from the Date header of its answers, so
// that "4 s ago" holds on a browser whose clock is off.
let clockSkewMs = 0;

/** The collector's time now, in milliseconds. */
export const serverNow = () => Date.now() + clockSkewMs;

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

/** Every node that has reported, with its state and last figures. */
export function getNodes() {
  return getJson("api/nodes");
}

/** A node's history from `from` to `to` (Unix seconds) in steps of `step` seconds. */
export function getSeries(id, from, to, step) {
  return getJson(`api/nodes/${encodeURIComponent(id)}/series?from=${from}&to=${to}&step=${step}`);
}

/** A failed request in words, for the page's status line. */
export function describeError(error) {
  if (error.status === 401) return "The collector asks for credentials: reload the page to sign in.";
  if (error.status) return `The collector answered ${error.message}.`;
  return "The collector cannot be reached; retrying.";
}
