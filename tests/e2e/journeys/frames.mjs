// Only the page's top frame can call the shell. Frames the page appends (a sandboxed srcdoc one,
// whose origin is "null", a srcdoc and a blank one of the page's own origin, and one whose
// address the page's policy refuses) find no bridge of their own: neither the page's door nor
// WebKit's handler, and a call posted in their document as the door posts it is taken by no one
// and never answered. Windows the page tries to open, with or without a click, do not open. The
// window goes on answering its page.
import assert from "node:assert/strict";
import { By } from "selenium-webdriver";

const FRAMES = [
  { name: "sandboxed srcdoc", attributes: { sandbox: "allow-scripts", srcdoc: "<p>sandboxed</p>" }, origin: "null" },
  { name: "sandboxed srcdoc of the page's origin", attributes: { sandbox: "allow-scripts allow-same-origin", srcdoc: "<p>kept</p>" },
    origin: "vellumry://localhost" },
  { name: "srcdoc", attributes: { srcdoc: "<p>inline</p>" }, origin: "vellumry://localhost" },
  { name: "blank", attributes: {}, origin: "vellumry://localhost" },
  { name: "the page's own address", attributes: { src: "/index.html" }, origin: null },
];

const COMMANDS = ["get_desktop_session", "plugin:os|locale"];

// In a frame: what of the bridge it can see, and each command posted in its own document as the
// door posts it and through any bridge it sees (answers are collected in window.__answers).
const PROBE = `
const [commands, done] = arguments;
window.__answers = [];
document.addEventListener("vellumry-bridge-reply", (event) => window.__answers.push(String(event.detail)));
const taken = commands.map((command, index) => !document.dispatchEvent(new CustomEvent("vellumry-bridge-call",
  { detail: (index + 1) + "\\n" + JSON.stringify({ command, args: {} }), cancelable: true })));
// And through whatever bridge the frame can see.
for (const bridge of [globalThis.__VELLUMRY_BRIDGE__, globalThis.webkit?.messageHandlers?.vellumry]) {
  for (const command of bridge ? commands : []) {
    bridge.postMessage({ command, args: {} })
      .then((reply) => window.__answers.push(String(reply)), (failure) => window.__answers.push(String(failure?.message ?? failure)));
  }
}
let top;
try {
  top = typeof window.top.document;
} catch {
  top = "refused";
}
done({
  origin: self.origin,
  door: typeof globalThis.__VELLUMRY_BRIDGE__,
  handler: typeof globalThis.webkit?.messageHandlers?.vellumry,
  marker: typeof globalThis.__VELLUMRY_SHELL__,
  taken,
  top,
});`;

async function inFrame(app, index, body) {
  const frame = (await app.driver.findElements(By.css("iframe[data-probe]")))[index];
  await app.driver.switchTo().frame(frame);
  try {
    return await body();
  } finally {
    await app.driver.switchTo().defaultContent();
  }
}

export async function run(app) {
  await app.navigate("Settings");
  await app.waitForText("Account");
  assert.ok((await app.call("plugin:os|locale")).ok !== undefined, "the top frame's call is answered");

  await app.script(`
    for (const attributes of arguments[0]) {
      const frame = document.createElement("iframe");
      frame.dataset.probe = "";
      for (const [name, value] of Object.entries(attributes)) frame.setAttribute(name, value);
      document.body.appendChild(frame);
    }`, FRAMES.map((frame) => frame.attributes));
  // Each frame has its document once its load has ended (a refused address ends it too).
  for (let index = 0; index < FRAMES.length; index += 1) {
    await app.waitFor(async () => inFrame(app, index, () => app.script("return document.readyState === 'complete'")),
      `the ${FRAMES[index].name} frame's document`);
  }

  for (let index = 0; index < FRAMES.length; index += 1) {
    const { name, origin } = FRAMES[index];
    const seen = await inFrame(app, index, () => app.driver.executeAsyncScript(PROBE, COMMANDS));
    if (origin !== null) assert.equal(seen.origin, origin, `${name}: the frame's origin`);
    assert.equal(seen.door, "undefined", `${name}: the page's door to the bridge`);
    assert.equal(seen.handler, "undefined", `${name}: WebKit's handler`);
    assert.equal(seen.marker, "undefined", `${name}: the shell's marker`);
    assert.deepEqual(seen.taken, COMMANDS.map(() => false), `${name}: a call posted in the frame's document is taken`);
    if (origin === "null") assert.equal(seen.top, "refused", `${name}: the top document is out of reach`);
  }

  // Windows: none opens, whether asked for by script or by a click.
  const opened = await app.script(`return [window.open("/index.html"), window.open("about:blank")].map((w) => w === null)`);
  assert.deepEqual(opened, [true, true], "window.open without a click");
  await app.script(`
    const button = document.createElement("button");
    button.id = "probe-open";
    button.textContent = "Open a window";
    button.style.cssText = "position: fixed; top: 0; left: 0; z-index: 2147483647";
    button.addEventListener("click", () => { window.__opened = window.open("/index.html") === null ? "none" : "opened"; });
    document.body.prepend(button);`);
  await (await app.css("#probe-open")).click();
  await app.waitFor(async () => (await app.script("return window.__opened ?? null")) !== null, "the click's window.open");
  assert.equal(await app.script("return window.__opened"), "none", "window.open on a click");
  assert.equal((await app.driver.getAllWindowHandles()).length, 1, "the program has one window");

  // A call of the top frame made after the frames' calls is answered; had any of theirs reached
  // the shell, its answer would have come first.
  for (const command of COMMANDS) {
    const answer = await app.call(command);
    assert.ok("ok" in answer || "error" in answer, `${command} from the top frame: ${JSON.stringify(answer)}`);
  }
  for (let index = 0; index < FRAMES.length; index += 1) {
    assert.deepEqual(await inFrame(app, index, () => app.script("return window.__answers")), [],
      `${FRAMES[index].name}: answers reached the frame`);
  }

  // The page goes on working.
  await app.script(`document.querySelectorAll("iframe[data-probe], #probe-open").forEach((element) => element.remove())`);
  await app.navigate("Conversations");
  await app.waitForText("No local catalog yet");
  await app.navigate("Settings");
  await app.waitForText("Account");
  assert.equal((await app.call("get_ui_preferences")).ok?.language !== undefined, true);
}
