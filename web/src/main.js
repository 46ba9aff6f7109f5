// The fleet page: a table of every node, refreshed every five seconds, and a
// node view with charts of its history, chosen by the location's hash.
import { describeError, getNodes } from "./collector.js";
import { $, forgetColours, setText } from "./dom.js";
import { Fleet } from "./fleet.js";
import { parseRoute } from "./format.js";
import { NodeView } from "./node-view.js";

const REFRESH_MS = 5000;

const fleet = new Fleet();
const nodeView = new NodeView(fleet);
let fleetScroll = 0;

function showStatus(text, isError = false) {
  const status = $("status");
  setText(status, text);
  status.classList.toggle("error", isError);
}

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
    const nodes = await getNodes();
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
  forgetColours();
  fleet.sparks.redrawAll();
  nodeView.rebuild();
});
route();
poll();
