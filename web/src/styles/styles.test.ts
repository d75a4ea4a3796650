import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

// The style sheet as the page loads it: index.css joins the files in its @import order.
function styleSheetText(): string {
  const folder = __dirname;
  const index = readFileSync(join(folder, "index.css"), "utf8");
  const files = [...index.matchAll(/@import\s+["'](.+?)["']/g)].map((match) => match[1]);
  return files.map((file) => readFileSync(join(folder, file), "utf8")).join("\n");
}

let style: HTMLStyleElement;

beforeEach(() => {
  style = document.createElement("style");
  style.textContent = styleSheetText();
  document.head.append(style);
});

afterEach(() => {
  style.remove();
  document.body.replaceChildren();
});

function computed(className: string) {
  const element = document.createElement("span");
  element.className = className;
  document.body.append(element);
  const declared = getComputedStyle(element);
  return { background: declared.getPropertyValue("background"), color: declared.getPropertyValue("color") };
}

describe("parse status chips", () => {
  it.each([
    ["complete", "success"],
    ["partial", "warning"],
    ["changing", "warning"],
    ["corrupt", "danger"],
    ["unsupported_version", "danger"],
  ])("%s uses the %s colours", (status, group) => {
    expect(computed(`status-detail ${status}`)).toEqual({
      background: `var(--${group}-bg)`,
      color: `var(--${group}-text)`,
    });
  });
});
