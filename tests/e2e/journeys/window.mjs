// Resize the window to its minimum size (the interface still fits), then close it: the program
// ends with status 0.
import assert from "node:assert/strict";

export async function run(app) {
  await app.navigate("Conversations");
  const window = app.driver.manage().window();
  // The shell's minimum inner size holds against a smaller request.
  await window.setRect({ width: 400, height: 300 });
  const inner = await app.waitFor(async () => {
    const size = await app.script("return [window.innerWidth, window.innerHeight]");
    return size[0] < 1000 ? size : false;
  }, "the window to shrink");
  assert.ok(inner[0] >= 840 && inner[1] >= 560, `inner size ${inner}`);
  for (const page of ["Search", "Conversations", "Export", "Sources", "Settings"]) {
    await app.navigate(page);
    const overflow = await app.script(
      "return document.documentElement.scrollWidth - document.documentElement.clientWidth");
    assert.ok(overflow <= 0, `${page} overflows the minimum width by ${overflow}px`);
  }

  await app.driver.close();
  await app.waitFor(async () => app.exitStatus() !== null, "the program to end");
  assert.equal(app.exitStatus(), 0);
}
