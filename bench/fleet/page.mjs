// The fleet page kept open in headless Chromium during the fleet benchmark:
//   node bench/fleet/page.mjs URL
// Prints "OPEN" once the first fleet table is drawn; the page then refreshes
// itself (every 5 s) until stdin closes, when it prints one line
// "PAGE {json}": the refreshes done and the problems the page reported.
import { launchBrowser, newPage, until } from "../../web/test/harness.mjs";

const url = process.argv[2];
const browser = await launchBrowser();
try {
  const page = await newPage(browser.browser);
  await page.goto(url);
  await until("the first fleet table", () => page.evaluate(() => performance.getEntriesByName("qorva:fleet-table").length > 0), 120000, 200);
  console.log("OPEN");
  await new Promise((resolve) => process.stdin.on("end", resolve).on("error", resolve).resume());
  const refreshes = await page.evaluate(() => performance.getEntriesByName("qorva:refresh-script").length);
  console.log(`PAGE ${JSON.stringify({ refreshes, problems: page.problems })}`);
} finally {
  await browser.close();
}
