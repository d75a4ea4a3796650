// @vitest-environment node
// The interface is built and its journeys driven on Debian bookworm's own Node.js. A machine with
// a newer Node passes the build whatever the locks pin, so the locks themselves are checked: every
// package in them accepts the oldest Node.js the set-up script lets through.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import semver from "semver";

const REPO = fileURLToPath(new URL("../../..", import.meta.url));
const PACKAGES = ["web", "tests/e2e"];

const readJson = (path: string) => JSON.parse(readFileSync(join(REPO, path), "utf8"));

/** The Node.js range a lock entry declares, in either of the forms package files use. */
function nodeRange(engines: unknown): string | undefined {
  if (Array.isArray(engines)) {
    const entry = engines.find((e) => typeof e === "string" && e.startsWith("node"));
    return entry?.slice("node".length).trim();
  }
  const node = (engines as { node?: unknown } | undefined)?.node;
  return typeof node === "string" ? node : undefined;
}

/** The entries of a lock that refuse VERSION, as "path version range". */
function refusing(lock: { packages: Record<string, { version?: string; engines?: unknown }> }, version: string) {
  return Object.entries(lock.packages)
    .map(([path, entry]) => ({ path, version: entry.version, range: nodeRange(entry.engines) }))
    .filter(({ range }) => range !== undefined && !semver.satisfies(version, range))
    .map(({ path, version: v, range }) => `${path} ${v} ${range}`);
}

describe("the oldest Node.js the build runs on", () => {
  const setup = readFileSync(join(REPO, "scripts/setup.sh"), "utf8");
  const floor = /^readonly min_node=(\S+)$/m.exec(setup)?.[1] ?? "";

  it("is one version, in the set-up script and in each package's engines", () => {
    expect(semver.valid(floor)).toBe(floor);
    for (const dir of PACKAGES) {
      expect({ dir, engines: readJson(`${dir}/package.json`).engines?.node }).toEqual({ dir, engines: `>=${floor}` });
    }
  });

  it.each(PACKAGES)("is accepted by every package in %s/package-lock.json", (dir) => {
    const lock = readJson(`${dir}/package-lock.json`);
    expect(Object.keys(lock.packages).length).toBeGreaterThan(1);
    expect(refusing(lock, floor)).toEqual([]);
  });

  it("is told apart from a newer one by the lock check", () => {
    const lock = {
      packages: {
        "": {},
        "node_modules/a": { version: "1.0.0", engines: { node: "^20.19.0 || >=22.12.0" } },
        "node_modules/b": { version: "2.0.0", engines: { node: ">=18" } },
        "node_modules/c": { version: "3.0.0", engines: ["node >= 20.0.0"] },
        "node_modules/d": { version: "4.0.0", engines: { npm: ">=6" } },
      },
    };
    expect(refusing(lock, "18.20.4")).toEqual([
      "node_modules/a 1.0.0 ^20.19.0 || >=22.12.0",
      "node_modules/c 3.0.0 >= 20.0.0",
    ]);
  });
});
