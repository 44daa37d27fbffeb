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
// and for the control port's page:
//   text SELECTOR    the element's text
//   type SELECTOR TEXT  types the text into the element
//   click SELECTOR   clicks the element
//   press KEY        presses the key (a name as puppeteer knows it: ArrowUp)
//   hold SELECTOR MS holds the mouse's button down on the element for MS milliseconds
//   freeze, thaw     the page's script stands still, as on a stalled tablet, and goes on
//   hide, show       another tab in front of the page, and the page in front again
//   freeze and thaw only in chromium, which has a debugger for them.
// Usage: node view_in_browser.mjs chromium|firefox URL USER-DATA-DIR [CERTIFICATE]
// With a certificate (PEM) chromium trusts it by its key's hash, and firefox by its fingerprint
// for the URL's host and port only, as an exception the user made would; no other besides their
// own.
import puppeteer from "puppeteer-core";
import { createHash, X509Certificate } from "node:crypto";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createInterface } from "node:readline";

const [which, url, userDataDir, certificate] = process.argv.slice(2);

// BASE64(SHA256(SubjectPublicKeyInfo)), as chromium's --ignore-certificate-errors-spki-list takes it.
function keyHash(file) {
  const key = new X509Certificate(readFileSync(file)).publicKey.export({ type: "spki", format: "der" });
  return createHash("sha256").update(key).digest("base64");
}

function chromium() {
  const args = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", `--user-data-dir=${userDataDir}`];
  if (certificate) args.push(`--ignore-certificate-errors-spki-list=${keyHash(certificate)}`);
  // The sandbox needs an unprivileged user; as root chromium starts only without it.
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  return puppeteer.launch({ executablePath: "/usr/bin/chromium", headless: true, args, pipe: true,
                            timeout: 30000 });
}

// Firefox's own file of the exceptions a user made for a site's certificate, with one: this one.
function firefoxException(file) {
  const fingerprint = new X509Certificate(readFileSync(file)).fingerprint256;
  const site = new URL(url);
  mkdirSync(userDataDir, { recursive: true });
  writeFileSync(`${userDataDir}/cert_override.txt`,
                "# PSM Certificate Override Settings file\n# This is a generated file!  Do not edit.\n" +
                `${site.hostname}:${site.port || 443}:\tOID.2.16.840.1.101.3.4.2.1\t${fingerprint}\t\n`);
}

// Driven through WebDriver BiDi; the profile keeps it from updating or asking anything.
function firefox() {
  if (certificate) firefoxException(certificate);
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
// A page that cannot be opened (a certificate not trusted) is told on a line of its own.
try {
  await page.goto(url, { waitUntil: "load" });
} catch (error) {
  process.stdout.write(`cannot open ${url}: ${error.message.split("\n")[0]}\n`);
  await browser.close();
  process.exit(4);
}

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

const pause = ms => new Promise(done => setTimeout(done, ms));

async function hold(selector, ms) {
  const box = await (await page.$(selector)).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await pause(ms);
  await page.mouse.up();
  return "ok";
}

let debugger_ = null;  // the session that holds the page's script while it is frozen

async function freeze() {
  debugger_ = await page.createCDPSession();
  await debugger_.send("Debugger.enable");
  await debugger_.send("Debugger.pause");
  return "ok";
}

async function thaw() {
  await debugger_.send("Debugger.resume");
  await debugger_.detach();
  debugger_ = null;
  return "ok";
}

let inFront = null;  // the tab in front of the page while it is hidden

async function hide() {
  inFront = await browser.newPage();
  await inFront.bringToFront();
  return "ok";
}

async function show() {
  await page.bringToFront();
  if (inFront) await inFront.close();
  inFront = null;
  return "ok";
}

async function control(command, rest) {
  if (command === "text") return page.$eval(rest[0], e => e.textContent);
  if (command === "type") { await page.type(rest[0], rest.slice(1).join(" ")); return "ok"; }
  if (command === "click") { await page.click(rest[0]); return "ok"; }
  if (command === "press") { await page.keyboard.press(rest[0]); return "ok"; }
  if (command === "hold") return hold(rest[0], Number(rest[1]));
  if (command === "freeze") return freeze();
  if (command === "thaw") return thaw();
  if (command === "hide") return hide();
  if (command === "show") return show();
  return `unknown command ${command}`;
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
    else answer(await control(command, rest));
  } catch (error) {
    answer(`error ${error.message}`);
  }
}
await browser.close();
process.exit(0);  // standard input, still open, would keep node waiting
