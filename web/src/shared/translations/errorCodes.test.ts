import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";
import { en } from "./en";
import { zhCN } from "./zh-CN";

// Every error code the program can answer, read from its C++ sources: the literals that start
// with a component word, and the bounded readers' bare codes (their fixed table and their I/O
// failures). A code without a text would reach the user as the raw-code sentence.
const programRoot = join(__dirname, "..", "..", "..", "..", "src");
const componentCode =
  /"((?:adapter_rule|antigravity|application|claude_code|codex|internal|network|storage)\.[a-z0-9_]*[a-z0-9])"/g;
const readerTableCode = /return \{"([a-z_]+)", C::/g;
const readerIoCode = /io_parsing_error\("([a-z_]+)"/g;

function programFiles(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return programFiles(path);
    return /\.(cpp|hpp)$/.test(name) ? [path] : [];
  });
}

function codesInProgram(): Map<string, string> {
  const codes = new Map<string, string>();
  for (const file of programFiles(programRoot)) {
    const text = readFileSync(file, "utf8");
    const where = relative(programRoot, file);
    const patterns = where.startsWith(join("infrastructure", "parsing"))
      ? [componentCode, readerTableCode, readerIoCode]
      : [componentCode];
    for (const pattern of patterns) for (const match of text.matchAll(pattern)) codes.set(match[1], where);
  }
  return codes;
}

type Table = { [key: string]: string | Table };

function textOf(table: Table, code: string): string | undefined {
  let node: string | Table | undefined = table.errors;
  for (const part of code.split(".")) node = typeof node === "object" ? node[part] : undefined;
  return typeof node === "string" ? node : undefined;
}

describe("error texts", () => {
  const codes = codesInProgram();

  it("find the program's codes", () => {
    expect(codes.size).toBeGreaterThan(150);
    for (const known of ["storage.database_lock_failed", "source_size_limit", "source_open", "codex.invalid_detection"]) {
      expect(codes.has(known)).toBe(true);
    }
  });

  it.each([
    ["English", en as unknown as Table],
    ["Chinese", zhCN as unknown as Table],
  ])("give every code a text in %s", (_language, table) => {
    const missing = [...codes].filter(([code]) => !textOf(table, code)).map(([code, file]) => `${code} (${file})`);
    expect(missing).toEqual([]);
  });
});
