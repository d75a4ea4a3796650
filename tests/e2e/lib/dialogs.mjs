// The native dialogs, answered as a user would: xdotool focuses the dialog's window in the
// virtual display, types a path or presses keys, or clicks a button.
import { execFileSync } from "node:child_process";
import path from "node:path";

function xdotool(...args) {
  try {
    return execFileSync("xdotool", args, { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim();
  } catch {
    return "";
  }
}

function visibleWindows() {
  return xdotool("search", "--onlyvisible", "--name", ".").split("\n").filter(Boolean);
}

function windowName(id) {
  return xdotool("getwindowname", id);
}

// The visible top-level window that is not the main window: the dialog the page opened.
async function dialogWindow(app, mainTitle) {
  return app.waitFor(async () => {
    for (const id of visibleWindows()) {
      const name = windowName(id);
      if (name !== "" && name !== mainTitle) return id;
    }
    return false;
  }, "a file dialog to open");
}

// Answers the open save dialog with the file `target`.
export async function answerFileDialog(app, target, mainTitle = "Vellumry") {
  const id = await dialogWindow(app, mainTitle);
  xdotool("windowfocus", "--sync", id);
  // The name field may hold a proposed name; the typed absolute path replaces it.
  xdotool("key", "--clearmodifiers", "ctrl+a");
  xdotool("type", "--delay", "2", target);
  xdotool("key", "Return");
  await app.waitFor(async () => !visibleWindows().includes(id), "the file dialog to close");
}

// Picks `folder` in the real folder chooser that `open` (the user's action) brings up. The
// chooser's location field does not take a typed path in this display (it stays on Recent with
// its button disabled), so the page's next folder choice asks the chooser to open in `folder`
// (its defaultPath); pressing Return then selects the folder shown, as a user pressing Select
// does, and the shell grants it as it grants any folder the user picks.
export async function answerNextFolderChoice(app, folder, open, mainTitle = "Vellumry") {
  const installed = await app.script(`
    const real = window.__VELLUMRY_BRIDGE__;
    const prototype = Object.getPrototypeOf(real);
    const post = prototype.postMessage;
    const folder = arguments[0];
    prototype.postMessage = function (message) {
      if (message?.command !== "plugin:dialog|open") return post.call(this, message);
      prototype.postMessage = post;
      return post.call(this, {...message, args: {...message.args, defaultPath: folder}});
    };
    return prototype.postMessage !== post;`, folder);
  if (!installed) throw new Error("the folder choice could not be prepared in the page");
  await open();
  const id = await dialogWindow(app, mainTitle);
  xdotool("windowfocus", "--sync", id);
  xdotool("key", "--clearmodifiers", "Return");
  await app.waitFor(async () => !visibleWindows().includes(id), "the folder dialog to close");
}

// Sends a dialog command through the bridge as the page does, without waiting for it (the
// driver would be held until the dialog is answered); answers a function that awaits its reply
// ({ok} or {error}).
async function sendDialogCommand(app, command, args) {
  await app.script(`
    const key = "__dialogReply";
    window[key] = window.__VELLUMRY_BRIDGE__.postMessage({command: arguments[0], args: arguments[1]})
      .then((reply) => reply, (failure) => failure instanceof Error ? failure.message : String(failure));`, command, args);
  return async () => JSON.parse(await app.driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.__dialogReply.then(done);`));
}

// Picks `folder` in the real folder chooser, asked for through the bridge as the page asks.
// Answers the dialog command's reply.
export async function chooseFolder(app, folder, mainTitle = "Vellumry") {
  const reply = await sendDialogCommand(app, "plugin:dialog|open",
    { directory: true, multiple: false, recursive: false, defaultPath: folder });
  const id = await dialogWindow(app, mainTitle);
  xdotool("windowfocus", "--sync", id);
  xdotool("key", "--clearmodifiers", "Return");
  await app.waitFor(async () => !visibleWindows().includes(id), "the folder dialog to close");
  return reply();
}

// Picks the file `target` in the real open dialog, asked for through the bridge. The dialog
// takes a typed path only once it shows a folder (not Recent), so it is opened in the file's
// folder. Answers the dialog command's reply.
export async function openFile(app, target, mainTitle = "Vellumry") {
  const reply = await sendDialogCommand(app, "plugin:dialog|open", { defaultPath: path.dirname(target) });
  const id = await dialogWindow(app, mainTitle);
  xdotool("windowfocus", "--sync", id);
  xdotool("key", "--clearmodifiers", "ctrl+l");
  xdotool("type", "--delay", "2", target);
  xdotool("key", "Return");
  await app.waitFor(async () => !visibleWindows().includes(id), "the open dialog to close");
  return reply();
}

// The visible window titled exactly `title` (a native message dialog), once there is one.
export async function windowTitled(app, title) {
  return app.waitFor(async () => {
    for (const candidate of visibleWindows()) {
      if (windowName(candidate) === title) return candidate;
    }
    return false;
  }, `a window titled "${title}"`);
}

async function closed(app, id, title) {
  await app.waitFor(async () => !visibleWindows().includes(id), `the window "${title}" to close`);
}

// Waits for the message dialog titled `title`, presses `keys` on it (Return: its default
// button), and waits until it has closed.
export async function answerMessageDialog(app, title, ...keys) {
  const id = await windowTitled(app, title);
  xdotool("windowfocus", "--sync", id);
  xdotool("key", "--clearmodifiers", ...(keys.length > 0 ? keys : ["Return"]));
  await closed(app, id, title);
}

// Clicks, with the mouse, the dialog's right-most button: a message dialog's buttons stand in a
// row along its bottom edge, ending at its right margin.
export async function clickRightButton(app, title) {
  const id = await windowTitled(app, title);
  const geometry = Object.fromEntries(
    xdotool("getwindowgeometry", "--shell", id).split("\n").map((line) => line.split("=")),
  );
  xdotool("mousemove", "--sync", "--window", id, String(Number(geometry.WIDTH) - 30), String(Number(geometry.HEIGHT) - 22));
  xdotool("click", "1");
  await closed(app, id, title);
}
