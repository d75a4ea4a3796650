// One running program under WebKitWebDriver, and what the journeys do with its window.
//
// The program is started by the driver (through a small launcher that records its exit
// status), with VELLUMRY_AUTOMATION=1 so that the shell lets the WebDriver session drive the
// main window. Every wait here waits on a state of the page or of the files; the timeouts only
// bound how long a broken build may take to fail.
import { spawn } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { By, until, WebDriver } from "selenium-webdriver";
import httpModule from "selenium-webdriver/http/index.js";

const { Executor, HttpClient } = httpModule;

// An upper bound for any single wait; a loaded CI machine needs the room.
export const WAIT_MS = 60_000;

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

export class App {
  // Every driver started, so that a journey that has to give up can end them.
  static driverProcesses = [];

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
    const driver = await WebDriver.createSession(new Executor(new HttpClient(url)), capabilities);
    const app = new App({ binary, driver, driverProcess, statusFile, logFile, fixture, workDir });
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

  async click(text, tag = "button") {
    const element = await this.elementWithText(text, tag);
    await element.click();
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
