// The top-level sections of the interface's translation keys ("library", "settings", ...), read
// from the English texts, so that a key shown raw on the page can be recognised.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const english = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "web", "src", "shared",
  "translations", "en.ts");

export function translationSections() {
  const source = fs.readFileSync(english, "utf8");
  return [...source.matchAll(/^ {2}([A-Za-z]+): \{/gm)].map((match) => match[1]);
}
