// Damage that no operation reads is found after the next start, in the background, and the
// window says what it is: a full-text index whose entries no longer match its messages (the
// searches gave wrong totals without a word) is kept aside and made anew, and the next scan
// fills it; so is an index whose key index points an entry at another row; a damaged page of the
// favourites is told as the database of favourites and settings, with the copy kept of it. Each time the program is ended and started again on the same data.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { By } from "selenium-webdriver";
import { App } from "../lib/app.mjs";

const DATA = path.join(process.env.HOME, ".local", "share", "com.vellumry.desktop");

// 64 bits flipped: at the header of the middle leaf page of `tree` (every reader of the page
// sees it), or, for "entries", in the middle of each block of the full-text index's entries (how
// the blocks fall depends on how the scan grouped its writes), so that the pages stay sound and
// only FTS5's own check can tell.
const FLIP = `
import sqlite3, sys
path, tree, spot = sys.argv[1:]
db = sqlite3.connect(path, isolation_level=None)
if spot == "entries":
    for block_id, block in db.execute("SELECT id, block FROM search_messages_fts_data WHERE id > 10").fetchall():
        block = bytearray(block)
        at = len(block) // 2
        block[at:at + 8] = bytes(b ^ 0xFF for b in block[at:at + 8])
        db.execute("UPDATE search_messages_fts_data SET block = ? WHERE id = ?", (bytes(block), block_id))
    db.close()
    sys.exit(0)
pages = [row[0] for row in db.execute(
    "SELECT pageno FROM dbstat WHERE name = ? AND pagetype = 'leaf' ORDER BY pageno", (tree,))]
size = db.execute("PRAGMA page_size").fetchone()[0]
db.close()
offset = (pages[len(pages) // 2] - 1) * size
if spot == "key":
    # The last byte of the middle entry of an index leaf page (the low byte of the row it names):
    # one bit, and the entry points at another row while every page stays sound.
    with open(path, "r+b") as f:
        f.seek(offset)
        page = bytearray(f.read(size))
        cells = page[3] << 8 | page[4]
        cell = page[8 + 2 * (cells // 2)] << 8 | page[9 + 2 * (cells // 2)]
        payload, at = 0, cell
        while True:
            payload = payload << 7 | (page[at] & 0x7F)
            at += 1
            if page[at - 1] & 0x80 == 0:
                break
        f.seek(offset + at + payload - 1)
        f.write(bytes([page[at + payload - 1] ^ 1]))
    sys.exit(0)
with open(path, "r+b") as f:
    f.seek(offset)
    data = bytearray(f.read(8))
    f.seek(offset)
    f.write(bytes(b ^ 0xFF for b in data))
`;

const flip = (file, tree, spot) => execFileSync("python3", ["-c", FLIP, path.join(DATA, file), tree, spot]);

function check(file, statement) {
  const script = `
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
try:
    row = db.execute(sys.argv[2]).fetchone()
    print(row[0] if row else "ok")
except sqlite3.DatabaseError as error:
    print(error)
`;
  return execFileSync("python3", ["-c", script, path.join(DATA, file), statement], { encoding: "utf8" }).trim();
}

const kept = (prefix) => fs.readdirSync(DATA).filter((name) => name.startsWith(`${prefix}.damaged-`) && !/-(wal|shm)$/.test(name));

// Closes the window and waits for the program to end; the caller stops the driver.
async function endProgram(app) {
  await app.driver.close();
  await app.waitFor(async () => app.exitStatus() !== null, "the program to end");
  assert.equal(app.exitStatus(), 0);
}

// A copy started here is stopped here, also when the journey fails with it.
async function withCopy(app, name, body) {
  const copy = await startAgain(app, name);
  try {
    await body(copy);
  } catch (error) {
    console.error(`--- ${name}: vellumry.log\n${fs.existsSync(copy.logFile) ? fs.readFileSync(copy.logFile, "utf8").slice(-4000) : ""}`);
    try {
      console.error(`--- ${name}: the window's text\n${await copy.bodyText()}`);
    } catch {
      // The window may be gone.
    }
    throw error;
  } finally {
    await copy.stop();
  }
}

async function startAgain(app, name) {
  const workDir = fs.mkdtempSync(path.join(process.env.HOME, `e2e-${name}-`));
  return App.start({ binary: app.binary, workDir, fixture: app.fixture });
}

async function banner(app, text) {
  return app.waitFor(async () => {
    const shown = await app.script("return document.querySelector('.error-banner')?.textContent ?? ''");
    return shown.includes(text) ? shown : false;
  }, `the banner to say "${text}"`);
}

export async function run(app) {
  await app.scanAll();
  await app.navigate("Conversations");
  const { known } = app.fixture;
  await app.openSession(known.title);
  await app.click("Add to favorites");
  await app.elementWithText("Remove from favorites", "button");
  await endProgram(app);

  // The full-text index: sound pages, wrong entries. Its check runs once it is due: its last pass
  // is made a day old, as a day of use makes it.
  flip("index.sqlite3", "search_messages_fts_data", "entries");
  const record = path.join(DATA, "index.sqlite3-full-text-checked");
  const [, ...rest] = fs.readFileSync(record, "utf8").split("\n");
  fs.writeFileSync(record, [String(Date.now() - 25 * 3600 * 1000), ...rest].join("\n"));
  assert.equal(check("index.sqlite3", "PRAGMA quick_check"), "ok", "only the full-text check can see it");
  assert.match(check("index.sqlite3", "INSERT INTO search_messages_fts(search_messages_fts) VALUES ('integrity-check')"),
    /malformed/);
  await withCopy(app, "index", async (second) => {
    const shown = await banner(second, "The local index was damaged. It was kept as index.sqlite3.damaged-");
    const copies = kept("index.sqlite3");
    assert.equal(copies.length, 1, `one kept index: ${copies}`);
    assert.ok(shown.includes(copies[0]), `the banner names ${copies[0]}: ${shown}`);
    // The window tells it; standard error is left to the start's fatal stops.
    assert.doesNotMatch(fs.readFileSync(second.logFile, "utf8"), /storage\.index_database_damaged/);
    // The new index is sound and the next scan fills it; the favourite outlived it. (The scan
    // at start may have run beside the check: its button says so.)
    await second.navigate("Sources");
    const scan = await second.waitFor(async () => {
      for (const label of ["Start scan", "Scan again"]) {
        const [button] = await second.driver.findElements(By.xpath(`//button[normalize-space(.)="${label}"]`));
        if (button && (await button.isDisplayed()) && (await button.isEnabled())) return button;
      }
      return false;
    }, "a scan button");
    await scan.click();
    await second.waitForText("Local index ready", "the scan to finish");
    await second.waitForText(`Cataloged ${second.fixture.total} conversations`, "every session to be cataloged");
    assert.equal(check("index.sqlite3", "INSERT INTO search_messages_fts(search_messages_fts) VALUES ('integrity-check')"), "ok");
    await second.navigate("Favorites");
    await second.waitForText("1 favorite conversation");
    await second.waitForText(known.title);
    await endProgram(second);
  });

  // A key index whose entry points at another row (the next scan stored a session twice): its
  // pages are sound, and the check that compares it with its table finds it.
  const keptBefore = kept("index.sqlite3");
  flip("index.sqlite3", "sqlite_autoindex_sessions_1", "key");
  assert.equal(check("index.sqlite3", "PRAGMA quick_check"), "ok", "only the comparison with the table can see it");
  assert.notEqual(check("index.sqlite3", "PRAGMA integrity_check"), "ok");
  await withCopy(app, "key", async (again) => {
    const shown = await banner(again, "The local index was damaged. It was kept as index.sqlite3.damaged-");
    // A copy of its own, beside the earlier one, which stays.
    const copies = kept("index.sqlite3");
    const added = copies.filter((name) => !keptBefore.includes(name));
    assert.equal(added.length, 1, `one more kept index: ${copies}`);
    assert.deepEqual(copies.filter((name) => keptBefore.includes(name)).sort(), [...keptBefore].sort(),
      "an earlier copy is gone");
    assert.ok(shown.includes(added[0]), `the banner names ${added[0]}: ${shown}`);
    await endProgram(again);
  });
  const indexCopies = kept("index.sqlite3");

  // The favourites' page: told as what it is, with a copy of the file as it was.
  flip("state.sqlite3", "favorites", "header");
  await withCopy(app, "state", async (third) => {
    const shown = await banner(third, "The database of your favourites and settings is damaged");
    const copies = kept("state.sqlite3");
    assert.equal(copies.length, 1, `one kept state copy: ${copies}`);
    assert.ok(shown.includes(copies[0]), `the banner names ${copies[0]}: ${shown}`);
    assert.deepEqual(kept("index.sqlite3").sort(), indexCopies.sort(), "the index is not taken for the damaged one");
    // The settings still read.
    const preferences = await third.call("get_ui_preferences");
    assert.ok(preferences.ok, JSON.stringify(preferences));
    await endProgram(third);
  });
}
