// A fleet with history behind its last report, written through the collector
// itself: the test binary's clock is set back, the fleet reports once a
// minute of that clock while it steps forward to now, and then keeps
// reporting every 5 s, as probes do.
import { until } from "./harness.mjs";

/** The ID of node n of a seeded fleet. */
export const nodeId = (n) => `node-${String(n).padStart(4, "0")}.example.net`;

/** Node n's report at minute m before now, of a history of `hours`. */
function report(n, m, hours) {
  const phase = (n * 7 + m) / 30;
  return {
    node_id: nodeId(n),
    cpu_usage: 50 + 40 * Math.sin(phase),
    mem_usage: 40 + 20 * Math.cos(phase / 3),
    disk_usage: 30 + (n % 60),
    net_in: 1000 * (n + 1) + m,
    net_out: 500 * (n + 1),
    uptime: 86400 + n * 3600 + (hours * 60 - m) * 60,
  };
}

/**
 * Gives a collector started with {clock: true} `nodes` nodes with `hours` of
 * history each, one report a minute, the last one now; returns {stop}, which
 * ends the fleet's 5-s reports.
 */
export async function seedFleet(collector, { nodes, hours }) {
  const fleet = Array.from({ length: nodes }, (_, n) => n);
  for (let m = hours * 60; m >= 0; m--) {
    collector.setClock(-m * 60000);
    await collector.postAll(fleet.map((n) => report(n, m, hours)));
    if (m === hours * 60 && m > 0) await clockMoved(collector, hours);
  }
  collector.setClock(0);
  // The writer stores reports in the order they came: once every node's
  // last report is in, so is the history behind it.
  const now = Date.now();
  await until(
    "the seeded fleet to be stored",
    async () => {
      const all = JSON.parse((await collector.get("/api/nodes")).body);
      return all.length === nodes && all.every((node) => Date.parse(node.last_seen) >= now - 60000);
    },
    120000,
    200,
  );

  // From now on every 5 s, each node its last values, as the probes would.
  let uptime = 0;
  let tick = null;
  const timer = setInterval(() => {
    if (tick) return; // the last round is still being posted
    uptime += 5;
    const reports = fleet.map((n) => {
      const last = report(n, 0, hours);
      last.uptime += uptime;
      return last;
    });
    tick = collector
      .postAll(reports)
      .catch((error) => console.error(`seeded fleet: ${error.message}`))
      .finally(() => (tick = null));
  }, 5000);
  return {
    async stop() {
      clearInterval(timer);
      await tick;
    },
  };
}

/** Throws unless the first minute's reports were stored `hours` back: the collector must take the clock file. */
async function clockMoved(collector, hours) {
  const first = await until(
    "the first minute of history to be stored",
    async () => JSON.parse((await collector.get("/api/nodes")).body).find((node) => node.node_id === nodeId(0)),
    30000,
    50,
  );
  const age = Date.now() - Date.parse(first.last_seen);
  if (Math.abs(age - hours * 3600000) > 600000) {
    throw new Error(
      `the collector stored a report ${hours} h back as ${Math.round(age / 1000)} s old: ` +
        `${collector.binary} does not take QORVA_TEST_CLOCK_FILE (qorva-collector-test does)`,
    );
  }
}
