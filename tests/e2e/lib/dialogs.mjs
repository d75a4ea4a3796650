// The native file dialogs, answered as a user would: xdotool focuses the dialog's window in the
// virtual display, types the path and presses Return.
import { execFileSync } from "node:child_process";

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

// Answers the open file dialog with `target` (a file to save, or a folder to choose).
export async function answerFileDialog(app, target, mainTitle = "Vellumry") {
  const id = await dialogWindow(app, mainTitle);
  xdotool("windowfocus", "--sync", id);
  // The name field may hold a proposed name; the typed absolute path replaces it.
  xdotool("key", "--clearmodifiers", "ctrl+a");
  xdotool("type", "--delay", "2", target);
  xdotool("key", "Return");
  await app.waitFor(async () => !visibleWindows().includes(id), "the file dialog to close");
}
