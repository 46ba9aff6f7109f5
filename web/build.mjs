// Builds the page directory that qorva-collector serves: the page's own files
// and the chart library from node_modules (installed by `npm ci` from the
// lockfile), copied byte for byte, so the same inputs give the same output.
//   node build.mjs OUT_DIR
import { copyFileSync, mkdirSync, readdirSync, rmSync, existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2];
if (!out) {
  console.error("usage: node build.mjs OUT_DIR");
  process.exit(2);
}

const uplot = join(here, "node_modules", "uplot", "dist");
if (!existsSync(uplot)) {
  console.error(`build.mjs: ${uplot} is missing; run "npm ci" in ${here} first`);
  process.exit(1);
}

// The collector answers every path under /api itself: a page file there would never be served.
const unreachable = readdirSync(join(here, "src")).filter((name) => name.startsWith("api"));
if (unreachable.length > 0) {
  console.error(`build.mjs: ${unreachable.join(", ")} in src/: the collector keeps every path under /api for its API`);
  process.exit(1);
}

const files = [
  ...readdirSync(join(here, "src")).map((name) => [join(here, "src", name), name]),
  // The chart library as an ES module, which the page's modules import, and its style sheet.
  [join(uplot, "uPlot.esm.js"), "uPlot.esm.js"],
  [join(uplot, "uPlot.min.css"), "uPlot.min.css"],
];

rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
for (const [from, name] of files) copyFileSync(from, join(out, name));
