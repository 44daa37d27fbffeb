// SPDX-License-Identifier: GPL-2.0-or-later
// Opens the panel's web view in Debian's chromium and answers the test's commands, one a line on
// standard input, each answered by "done N: RESULT" on standard output (N counts from 1):
//   pixels FILE   the canvas's 640x480 pixels as RGBA bytes into FILE
//   state         the page's state line
//   quit          closes the browser and ends
// Usage: node view_in_browser.mjs URL USER-DATA-DIR
import puppeteer from "puppeteer-core";
import { writeFileSync } from "node:fs";
import { createInterface } from "node:readline";

const [url, userDataDir] = process.argv.slice(2);
const args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", `--user-data-dir=${userDataDir}`];
// The sandbox needs an unprivileged user; as root chromium starts only without it.
if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");

const browser = await puppeteer.launch({ executablePath: "/usr/bin/chromium", headless: true, args,
                                         pipe: true, timeout: 30000 });
const page = await browser.newPage();
await page.setViewport({ width: 1024, height: 800 });
await page.goto(url, { waitUntil: "load" });

let count = 0;
const answer = text => { count += 1; process.stdout.write(`done ${count}: ${text}\n`); };

async function pixels(file) {
  const base64 = await page.evaluate(() => {
    const canvas = document.getElementById("panel");
    const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
    let text = "";
    for (let i = 0; i < data.length; i += 32768) text += String.fromCharCode(...data.subarray(i, i + 32768));
    return btoa(text);
  });
  writeFileSync(file, Buffer.from(base64, "base64"));
  return "ok";
}

const state = () => page.$eval("#state", e => e.textContent);

for await (const line of createInterface({ input: process.stdin })) {
  const [command, argument] = line.split(" ");
  try {
    if (command === "pixels") answer(await pixels(argument));
    else if (command === "state") answer(await state());
    else if (command === "quit") break;
    else answer(`unknown command ${command}`);
  } catch (error) {
    answer(`error ${error.message}`);
  }
}
await browser.close();
process.exit(0);  // standard input, still open, would keep node waiting
