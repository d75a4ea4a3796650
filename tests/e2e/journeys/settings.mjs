// The settings page offline: the account card and the updates card show their states in words,
// an update check against the unreachable release feed ends with an error, not a hang, and the
// page cannot push an update status of its own.
import assert from "node:assert/strict";
import { translationSections } from "../lib/translations.mjs";

export async function run(app) {
  await app.navigate("Settings");
  await app.waitForText("Account");
  await app.waitForText("Updates");
  await app.waitFor(async () => {
    const text = await app.bodyText();
    return ["Not signed in", "Sign-in status unavailable"].some((state) => text.includes(state));
  }, "the account card's state");
  await app.waitFor(async () => /Current version \d+\.\d+\.\d+/.test(await app.bodyText()), "the current version");
  // A check by hand against the unreachable feed ends, and the card says so in words.
  const before = await app.call("get_updater_status");
  await app.click("Check for updates");
  await app.waitFor(async () => {
    const status = await app.call("get_updater_status");
    return status.ok.phase !== "checking" && status.ok.checked_at_ms !== before.ok.checked_at_ms && status.ok.error_code;
  }, "the offline check to end with an error");
  await app.elementWithText("Check for updates", "button");
  await app.eventually(() => app.script(
    "return [...document.querySelectorAll('.settings-card')].find((card) => card.querySelector('h2')?.textContent === 'Updates')?.innerText ?? ''"),
  (card) => assert.match(card, /Last checked/), "the updates card to say when it last checked");
  const status = await app.call("get_updater_status");
  assert.equal(status.ok.installation_method, "website");
  // Only the updater speaks for the update status: the page's own event push is not carried out,
  // so a page cannot announce an update that no check found.
  const faked = await app.call("plugin:event|emit", {
    event: "updater://status",
    payload: { ...status.ok, phase: "available", error_code: null },
  });
  assert.deepEqual(faked, { error: "plugin:event|emit is not available in this shell" });
  assert.deepEqual(await app.rawKeys(translationSections()), []);
}
