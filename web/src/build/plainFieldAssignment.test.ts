import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join, dirname } from "node:path";
import { describe, expect, it } from "vitest";
import { PLAIN_HELPER, withPlainFields } from "./plainFieldAssignment";

const require = createRequire(import.meta.url);
const built = readFileSync(join(dirname(require.resolve("markdown-it/package.json")), "dist", "markdown-it.mjs"), "utf8");

describe("markdown-it's fields as plain assignments", () => {
  it("replaces the installed build's helper, once, and leaves the rest of it as it was", () => {
    const plain = withPlainFields(built);
    expect(plain).toContain(PLAIN_HELPER);
    expect(plain).not.toMatch(/Object\.defineProperty\(e, r,/);
    expect(withPlainFields(plain)).toBe(plain);
    const outside = (code: string) => code.replace(/function _defineProperty\(e, r, t\) \{[\s\S]*?\n\}/, "");
    expect(outside(plain)).toBe(outside(built));
  });

  it("refuses a build shaped otherwise rather than passing it on unchanged", () => {
    expect(() => withPlainFields("var Token = class { constructor() { this.map = null; } };")).toThrow(/field helper/);
  });

});
