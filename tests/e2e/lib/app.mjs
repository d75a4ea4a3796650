// One running program under WebKitWebDriver, and what the journeys do with its window.
//
// The program is started by the driver (through a small launcher that records its exit
// status), with VELLUMRY_AUTOMATION=1 so that the shell lets the WebDriver session drive the
// main window. Every wait here waits on a state of the page or of the files; the timeouts only
// bound how long a broken build may take to fail.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { By, until, WebDriver } from "selenium-webdriver";
import httpModule from "selenium-webdriver/http/index.js";

const { Executor, HttpClient } = httpModule;

// An upper bound for any single wait; a machine loaded three times over needs the room.
export const WAIT_MS = 120_000;

// How long one call into the driver may go unanswered beyond the driver's own time-out for it
// (a script's, see callBound) before the journey is taken to hang. A slow machine makes a
// journey long, never one call this long.
export const CALL_MS = 120_000;
// The driver's time-outs until a journey sets its own.
const DRIVER_TIMEOUTS = { script: 30_000, pageLoad: 300_000, implicit: 0 };

// The most a driver call may take: its own time-out where the driver keeps one (none counts as
// 0), plus CALL_MS.
function callBound(name, timeouts) {
  if (name === "executeScript" || name === "executeAsyncScript") return (timeouts.script ?? 0) + CALL_MS;
  if (name === "get" || name === "refresh") return (timeouts.pageLoad ?? 0) + CALL_MS;
  if (name === "findElement" || name === "findElements" || name === "findChildElement" || name === "findChildElements") {
    return (timeouts.implicit ?? 0) + CALL_MS;
  }
  return CALL_MS;
}

function describeCall(command) {
  const params = command.getParameters() ?? {};
  const detail = params.script ?? params.value ?? params.using ?? "";
  return `${command.getName()}${detail ? ` (${String(detail).replace(/\s+/g, " ").trim().slice(0, 120)})` : ""}`;
}

// Notes every call of `executor` in App.calls while it is in flight, with the bound it is held to.
function watchCalls(executor) {
  const timeouts = { ...DRIVER_TIMEOUTS };
  const execute = executor.execute.bind(executor);
  executor.execute = (command) => {
    const name = command.getName();
    if (name === "setTimeout") {
      const params = command.getParameters() ?? {};
      for (const key of Object.keys(DRIVER_TIMEOUTS)) if (key in params) timeouts[key] = params[key];
    }
    const call = { what: describeCall(command), started: performance.now(), bound: callBound(name, timeouts) };
    App.calls.add(call);
    return execute(command).finally(() => App.calls.delete(call));
  };
  return executor;
}

async function freePort() {
  const server = net.createServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

async function driverReady(url, driverProcess) {
  const deadline = Date.now() + WAIT_MS;
  while (Date.now() < deadline) {
    if (driverProcess.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${driverProcess.exitCode}`);
    try {
      const response = await fetch(`${url}/status`);
      const body = await response.json();
      if (body?.value?.ready) return;
    } catch {
      // Not listening yet.
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error("WebKitWebDriver did not become ready");
}

// The launcher the driver starts: runs the program and keeps its exit status and output.
function writeLauncher(workDir, binary) {
  const launcher = path.join(workDir, "launch-vellumry.sh");
  const statusFile = path.join(workDir, "exit-status");
  const logFile = path.join(workDir, "vellumry.log");
  fs.writeFileSync(
    launcher,
    `#!/bin/sh\n"${binary}" "$@" >>"${logFile}" 2>&1\necho $? >"${statusFile}.tmp"\nmv "${statusFile}.tmp" "${statusFile}"\n`,
    { mode: 0o755 },
  );
  return { launcher, statusFile, logFile };
}

// The animation frames in a row that an element must keep its box before it counts as settled;
// and the most frames one look at it watches before the wait asks again.
export const SETTLED_FRAMES = 3;
const SETTLED_LOOK_FRAMES = 120;

// Answers (asynchronously) true once arguments[0] has held still for arguments[1] frames with the
// point at the centre of its first box on it; false when it is gone or has not settled within
// SETTLED_LOOK_FRAMES frames.
const SETTLED_SCRIPT = `
  const [element, wanted, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
  const moving = () => document.getAnimations().some((animation) => animation.playState === "running" &&
    animation.effect?.getComputedTiming().endTime !== Infinity &&
    animation.effect?.target instanceof Element && animation.effect.target.contains(element));
  let still = 0, looked = 0, last = null;
  const look = () => {
    if (!element.isConnected) return done(false);
    let box = element.getClientRects()[0];
    const centreOutside = (b) => { const x = b.left + b.width / 2, y = b.top + b.height / 2;
      return x < 0 || y < 0 || x >= innerWidth || y >= innerHeight; };
    if (box && centreOutside(box)) {
      element.scrollIntoView({block: "nearest", inline: "nearest", behavior: "instant"});
      box = element.getClientRects()[0];
    }
    const place = box ? [box.left, box.top, box.width, box.height].join() : null;
    const x = box && box.left + box.width / 2, y = box && box.top + box.height / 2;
    const hit = box && document.elementFromPoint(x, y);
    const ready = place !== null && box.width > 0 && box.height > 0 && hit !== null &&
      (hit === element || element.contains(hit)) && !moving();
    still = ready && place === last ? still + 1 : ready ? 1 : 0;
    last = place;
    looked += 1;
    if (still >= wanted) return done(true);
    if (looked >= ${SETTLED_LOOK_FRAMES}) return done(false);
    requestAnimationFrame(look);
  };
  requestAnimationFrame(look);`;

export class App {
  // Every driver started, so that a journey that has to give up can end them.
  static driverProcesses = [];
  // The driver calls in flight, of every program the journey started: {what, started, bound}.
  static calls = new Set();

  // The first call in flight that has gone unanswered for longer than its bound, if any.
  static overdueCall(now = performance.now()) {
    for (const call of App.calls) if (now - call.started > call.bound) return call;
    return null;
  }

  constructor({ binary, driver, driverProcess, statusFile, logFile, fixture, workDir }) {
    this.binary = binary;
    this.driver = driver;
    this.driverProcess = driverProcess;
    this.statusFile = statusFile;
    this.logFile = logFile;
    this.fixture = fixture;
    this.workDir = workDir;
  }

  static async start({ binary, workDir, fixture }) {
    const { launcher, statusFile, logFile } = writeLauncher(workDir, binary);
    const port = await freePort();
    const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`], {
      env: { ...process.env, VELLUMRY_AUTOMATION: "1" },
      stdio: ["ignore", fs.openSync(path.join(workDir, "webdriver.log"), "a"), fs.openSync(path.join(workDir, "webdriver.log"), "a")],
    });
    App.driverProcesses.push(driverProcess);
    const url = `http://127.0.0.1:${port}`;
    await driverReady(url, driverProcess);
    const capabilities = new Map([
      ["webkitgtk:browserOptions", { binary: launcher, args: [] }],
      ["pageLoadStrategy", "normal"],
    ]);
    const driver = await WebDriver.createSession(watchCalls(new Executor(new HttpClient(url))), capabilities);
    const app = new App({ binary, driver, driverProcess, statusFile, logFile, fixture, workDir });
    // A script that waits in the page for a state gets the room any other wait gets.
    await driver.manage().setTimeouts({ script: WAIT_MS });
    await app.waitFor(async () => (await app.script("return !!document.querySelector('.sidebar')")) === true,
      "the interface to render");
    return app;
  }

  async script(source, ...args) {
    return this.driver.executeScript(source, ...args);
  }

  // One command through the page's bridge, exactly as the interface sends it; resolves with
  // {ok} or {error}.
  async call(command, args = {}) {
    const text = await this.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       window.__VELLUMRY_BRIDGE__.postMessage({command: arguments[0], args: arguments[1]})
         .then((reply) => done(reply), (failure) => done(failure instanceof Error ? failure.message : String(failure)));`,
      command,
      args,
    );
    return JSON.parse(text);
  }

  async waitFor(condition, what, timeout = WAIT_MS) {
    try {
      return await this.driver.wait(async () => {
        try {
          return await condition();
        } catch (error) {
          if (error?.name === "StaleElementReferenceError" || error?.name === "NoSuchElementError") return false;
          throw error;
        }
      }, timeout);
    } catch (error) {
      throw new Error(`waiting for ${what}: ${error.message}`);
    }
  }

  // Reads `read` until `check` (assertions on what it answers) passes, and answers that value: a
  // read that waits for the state it checks. When the time is up, the last failed assertion says
  // what differed.
  async eventually(read, check, what, timeout = WAIT_MS) {
    let last = null;
    try {
      const held = await this.waitFor(async () => {
        const value = await read();
        try {
          check(value);
        } catch (error) {
          if (!(error instanceof assert.AssertionError)) throw error;
          last = error;
          return false;
        }
        return { value };
      }, what, timeout);
      return held.value;
    } catch (error) {
      if (!last) throw error;
      last.message = `waiting for ${what}: ${last.message}`;
      throw last;
    }
  }

  async bodyText() {
    return this.script("return document.body.innerText");
  }

  async waitForText(text, what = `the text "${text}"`) {
    await this.waitFor(async () => (await this.bodyText()).includes(text), what);
  }

  // The visible element (of `tag`) whose own text, trimmed, is `text`.
  async elementWithText(text, tag = "*") {
    const literal = text.includes('"') ? `'${text}'` : `"${text}"`;
    const xpath = `//${tag}[normalize-space(.)=${literal}]`;
    return this.waitFor(async () => {
      for (const element of await this.driver.findElements(By.xpath(xpath))) {
        if (await element.isDisplayed()) return element;
      }
      return false;
    }, `a visible ${tag} reading "${text}"`);
  }

  // Waits until `element` is where a user's click on it lands: its box the same over
  // SETTLED_FRAMES animation frames in a row, no finite animation running on it or around it (a
  // panel sliding in), and the point WebDriver clicks (the centre of its first box) hitting it.
  // One whose centre lies outside the view is brought in at once, as WebDriver's own click would.
  async settled(element, what) {
    await this.waitFor(async () => (await this.driver.executeAsyncScript(SETTLED_SCRIPT, element, SETTLED_FRAMES)) === true,
      `${what} to hold still under the pointer`);
  }

  // Clicks `element` once it has settled (see `settled`), once: a click that misses after that is
  // a fault of the page, not of the test.
  async clickSettled(element, what) {
    await this.settled(element, what);
    await element.click();
  }

  async click(text, tag = "button") {
    const element = await this.elementWithText(text, tag);
    await this.clickSettled(element, `the ${tag} "${text}"`);
    return element;
  }

  // Sets the window's outer size and waits until the page's inner size follows.
  async resize(width, height) {
    await this.driver.manage().window().setRect({ width, height });
    await this.waitFor(async () => {
      const [w, h] = await this.script("return [window.innerWidth, window.innerHeight]");
      return Math.abs(w - width) <= 2 && Math.abs(h - height) <= 2;
    }, `an inner size of ${width}x${height}`);
  }

  async css(selector) {
    return this.waitFor(async () => {
      for (const element of await this.driver.findElements(By.css(selector))) {
        if (await element.isDisplayed()) return element;
      }
      return false;
    }, `a visible element ${selector}`);
  }

  // The text of the first element matching `selector`, once there is one. (The page's own
  // text: WebDriver's element text is not dependable in this driver. Whether the text can be
  // seen is for the layout checks to say.)
  async textOf(selector) {
    const text = await this.waitFor(async () => this.script(
      "const element = document.querySelector(arguments[0]); return element ? element.textContent : false", selector),
    `an element ${selector}`);
    return text.replace(/\s+/g, " ").trim();
  }

  async navigate(label) {
    const xpath = `//aside[contains(@class,"sidebar")]//button[contains(@class,"nav-item")][normalize-space(.)="${label}"]`;
    const button = await this.waitFor(async () => (await this.driver.findElements(By.xpath(xpath)))[0] ?? false,
      `the sidebar entry ${label}`);
    await button.click();
    await this.waitFor(async () => (await button.getAttribute("class")).split(" ").includes("active"), `${label} to open`);
  }

  // Sets the options of the multi-select labelled `label` (a filter or the display fields) to
  // exactly those whose label starts with one of `wanted`, then closes it.
  async chooseOptions(label, wanted) {
    const toggle = await this.css(`.filter-multiselect-toggle[aria-label="${label}"]`);
    await toggle.click();
    const popover = `.filter-popover[aria-label="${label}"]`;
    await this.css(popover);
    const options = await this.driver.findElements(By.css(`${popover} .filter-option`));
    for (const option of options) {
      const name = (await this.script("return arguments[0].querySelector('.filter-option-label').textContent", option)).trim();
      const box = await option.findElement(By.css("input"));
      if ((await box.isSelected()) !== wanted.some((prefix) => name.startsWith(prefix))) {
        await this.script("arguments[0].scrollIntoView({block: 'nearest'})", option);
        await option.click();
      }
    }
    await toggle.click();
    await this.waitFor(async () => (await this.driver.findElements(By.css(popover))).length === 0, `${label} to close`);
  }

  // Picks the option with `value` in the <select> matching `selector`.
  async select(selector, value) {
    const element = await this.css(selector);
    await (await element.findElement(By.css(`option[value="${value}"]`))).click();
    await this.waitFor(async () => (await element.getAttribute("value")) === value, `${selector} to read ${value}`);
  }

  // Texts of the page that look like translation keys ("library.title"): a key shown raw.
  async rawKeys(sections) {
    const text = await this.bodyText();
    const pattern = new RegExp(`\\b(?:${sections.join("|")})\\.[A-Za-z_][\\w.]*`, "g");
    return [...new Set(text.match(pattern) ?? [])];
  }

  // Opens the session whose row title is `title` in the visible list.
  async openSession(title) {
    const row = await this.waitFor(async () => this.script(
      `return [...document.querySelectorAll('.session-row-main')]
         .find((row) => row.querySelector('.session-title')?.textContent.trim() === arguments[0]) ?? false`, title),
    `the row of "${title}"`);
    await row.click();
    await this.waitFor(async () => (await this.script(
      "return document.querySelector('.viewer-header h2')?.textContent.trim() ?? ''")) === title, `the viewer to show "${title}"`);
  }

  // Runs the first scan from the Sources page and waits until every product is indexed.
  async scanAll() {
    await this.navigate("Sources");
    await this.click("Start scan");
    await this.waitForText("Local index ready", "the scan to finish");
    await this.waitForText(`Cataloged ${this.fixture.total} conversations`, "every session to be cataloged");
  }

  async screenshot(file) {
    const png = await this.driver.takeScreenshot();
    fs.writeFileSync(file, Buffer.from(png, "base64"));
  }

  // The program's exit status once it has ended (null while it runs).
  exitStatus() {
    if (!fs.existsSync(this.statusFile)) return null;
    return Number(fs.readFileSync(this.statusFile, "utf8").trim());
  }

  async stop() {
    try {
      await this.driver.quit();
    } catch {
      // The session may already be gone (the window was closed).
    }
    // A driver already stopped (a journey that starts the program again) has ended by its signal.
    if (this.driverProcess.exitCode === null && this.driverProcess.signalCode === null) {
      this.driverProcess.kill("SIGTERM");
      await once(this.driverProcess, "exit");
    }
  }
}
