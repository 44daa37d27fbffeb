// SPDX-License-Identifier: GPL-2.0-or-later
// Opens the panel's web view in Debian's chromium or firefox-esr and answers the test's
// commands, one a line on standard input, each answered by "done N: RESULT" on standard output
// (N counts from 1):
//   pixels FILE      the canvas's 640x480 pixels as RGBA bytes into FILE
//   state            the page's state line
//   caption          the page's caption under the panel
//   dimmed           whether the panel is shown dimmed: "yes" or "no"
//   hint             the hint shown beside the panel, empty when none is shown
//   size W H         the page's viewport, in CSS pixels; the frame times begin anew
//   viewport W H     the window's size in CSS pixels, at a device pixel ratio of 1
//   screen FILE      what the window shows, as RGBA bytes into FILE; answers the window's width
//                    and height, and the panel's place in it: left top width height
//   frame-times      "MEAN MAX COUNT": milliseconds the page took to decode and draw a frame
//                    (the mean, since browsers round the clock to 0.1 ms or 1 ms)
//   quit             closes the browser and ends
// Usage: node view_in_browser.mjs chromium|firefox URL USER-DATA-DIR
import puppeteer from "puppeteer-core";
import { writeFileSync } from "node:fs";
import { createInterface } from "node:readline";

const [which, url, userDataDir] = process.argv.slice(2);

function chromium() {
  const args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", `--user-data-dir=${userDataDir}`];
  // The sandbox needs an unprivileged user; as root chromium starts only without it.
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  return puppeteer.launch({ executablePath: "/usr/bin/chromium", headless: true, args, pipe: true,
                            timeout: 30000 });
}

// Driven through WebDriver BiDi; the profile keeps it from updating or asking anything.
function firefox() {
  return puppeteer.launch({ browser: "firefox", executablePath: "/usr/bin/firefox-esr", headless: true,
                            userDataDir, timeout: 30000,
                            extraPrefsFirefox: { "app.update.enabled": false,
                                                 "browser.shell.checkDefaultBrowser": false } });
}

// A browser that cannot be started is told on a line of its own, for the test to skip.
let browser;
try {
  browser = await (which === "firefox" ? firefox() : chromium());
} catch (error) {
  process.stdout.write(`cannot start ${which}: ${error.message.split("\n")[0]}\n`);
  process.exit(3);
}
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
const caption = () => page.$eval("#caption", e => e.textContent);
const hint = () => page.$eval("#hint", e => (e.offsetParent !== null ? e.textContent : ""));
const dimmed = () => page.$eval("#panel", e => (e.classList.contains("stale") ? "yes" : "no"));

async function viewport(width, height) {
  await page.setViewport({ width: Number(width), height: Number(height), deviceScaleFactor: 1 });
  await page.evaluate(() => new Promise(done => requestAnimationFrame(() => requestAnimationFrame(done))));
  return "ok";
}

// The screenshot is decoded in a page of its own, outside the panel's page and its rules.
async function screen(file) {
  const png = await page.screenshot({ type: "png", encoding: "base64" });
  const place = await page.$eval("#panel", e => {
    const r = e.getBoundingClientRect();
    return [r.left, r.top, r.width, r.height].join(" ");
  });
  const scratch = await browser.newPage();
  const decoded = await scratch.evaluate(async text => {
    const bytes = Uint8Array.from(atob(text), c => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context = canvas.getContext("2d");
    context.drawImage(bitmap, 0, 0);
    const data = context.getImageData(0, 0, bitmap.width, bitmap.height).data;
    let out = "";
    for (let i = 0; i < data.length; i += 32768) out += String.fromCharCode(...data.subarray(i, i + 32768));
    return { width: bitmap.width, height: bitmap.height, rgba: btoa(out) };
  }, png);
  await scratch.close();
  writeFileSync(file, Buffer.from(decoded.rgba, "base64"));
  return `${decoded.width} ${decoded.height} ${place}`;
}

async function frameTimes() {
  return page.evaluate(() => {
    if (frameTimes.length === 0) return "0 0 0";
    const mean = frameTimes.reduce((a, b) => a + b, 0) / frameTimes.length;
    return `${mean.toFixed(3)} ${Math.max(...frameTimes).toFixed(3)} ${frameTimes.length}`;
  });
}

for await (const line of createInterface({ input: process.stdin })) {
  const [command, ...rest] = line.split(" ");
  try {
    if (command === "pixels") answer(await pixels(rest[0]));
    else if (command === "state") answer(await state());
    else if (command === "size") {
      await page.setViewport({ width: Number(rest[0]), height: Number(rest[1]) });
      await page.evaluate(() => { frameTimes.length = 0; });
      answer("ok");
    } else if (command === "frame-times") answer(await frameTimes());
    else if (command === "caption") answer(await caption());
    else if (command === "dimmed") answer(await dimmed());
    else if (command === "hint") answer(await hint());
    else if (command === "viewport") answer(await viewport(rest[0], rest[1]));
    else if (command === "screen") answer(await screen(rest[0]));
    else if (command === "quit") break;
    else answer(`unknown command ${command}`);
  } catch (error) {
    answer(`error ${error.message}`);
  }
}
await browser.close();
process.exit(0);  // standard input, still open, would keep node waiting
