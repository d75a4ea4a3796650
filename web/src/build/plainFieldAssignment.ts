// markdown-it's published build sets every field of its tokens and parser states through a helper
// that calls Object.defineProperty for each one. The parser makes thousands of tokens per
// kilobyte, and WebKit takes that path slowly: about a third of a long answer's parse went there.
// Its fields are plain data on fresh objects whose prototypes hold only methods, so a plain
// assignment makes the same own, enumerable, writable property.
import type { Plugin } from "vite";

const MODULE = /[\\/]node_modules[\\/]markdown-it[\\/]dist[\\/]markdown-it\.mjs$/;
const HELPER = /function _defineProperty\(e, r, t\) \{\n[^}]*\{[^}]*\}\)[^}]*\n\}/;

/** The helper's body once replaced, so a second pass over the module finds nothing to do. */
export const PLAIN_HELPER = "function _defineProperty(e, r, t) {\n\te[r] = t;\n\treturn e;\n}";

/** `code` with markdown-it's field helper made a plain assignment; throws when it is not found. */
export function withPlainFields(code: string): string {
  if (code.includes(PLAIN_HELPER)) return code;
  if (!HELPER.test(code)) {
    // A new markdown-it shapes its build otherwise: look at it again rather than ship it slower.
    throw new Error("markdown-it's field helper was not found; check plainFieldAssignment.ts against its build");
  }
  return code.replace(HELPER, PLAIN_HELPER);
}

export function plainFieldAssignment(): Plugin {
  return {
    name: "vellumry-markdown-it-plain-fields",
    enforce: "pre",
    transform(code, id) {
      if (!MODULE.test(id)) return null;
      return { code: withPlainFields(code), map: null };
    },
  };
}
