// The dark theme: the page's colour scheme turns dark and back to light.
import assert from "node:assert/strict";

// The relative luminance (0 black .. 1 white) of the computed background behind the page.
async function backgroundLuminance(app) {
  return app.script(`
    for (let element = document.querySelector('.sidebar'); element; element = element.parentElement) {
      const match = getComputedStyle(element).backgroundColor.match(/rgba?\\(([\\d.]+), ([\\d.]+), ([\\d.]+)(?:, ([\\d.]+))?\\)/);
      if (match && (match[4] === undefined || Number(match[4]) > 0)) {
        const [r, g, b] = match.slice(1, 4).map((v) => Number(v) / 255);
        return 0.2126 * r + 0.7152 * g + 0.0722 * b;
      }
    }
    const body = getComputedStyle(document.body).backgroundColor.match(/[\\d.]+/g).map(Number);
    return (0.2126 * body[0] + 0.7152 * body[1] + 0.0722 * body[2]) / 255;`);
}

export async function run(app) {
  await app.navigate("Settings");
  await app.select("#theme-select", "light");
  await app.waitFor(async () => (await app.script("return document.documentElement.dataset.theme")) === "light", "the light theme");
  const light = await app.eventually(() => backgroundLuminance(app),
    (luminance) => assert.ok(luminance > 0.6, `light background luminance ${luminance}`), "a light background");
  await app.select("#theme-select", "dark");
  await app.waitFor(async () => (await app.script("return document.documentElement.dataset.theme")) === "dark", "the dark theme");
  await app.eventually(() => backgroundLuminance(app),
    (dark) => assert.ok(dark < 0.25, `dark background luminance ${dark} (light: ${light})`), "a dark background");
  // The choice is kept as a preference.
  const preferences = await app.call("get_ui_preferences");
  assert.equal(preferences.ok.theme, "dark");
}
