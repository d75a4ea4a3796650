// Favourite a session from the viewer, find it under Favorites, and unfavourite it again.
import assert from "node:assert/strict";

export async function run(app) {
  const { known } = app.fixture;
  await app.scanAll();
  await app.navigate("Conversations");
  await app.openSession(known.title);
  await app.click("Add to favorites");
  await app.elementWithText("Remove from favorites", "button");
  await app.navigate("Favorites");
  await app.waitForText("1 favorite conversation");
  await app.openSession(known.title);
  await app.click("Remove from favorites");
  // With no favourite left the entry goes away.
  await app.waitFor(async () => !(await app.script(
    "return [...document.querySelectorAll('.sidebar .nav-item')].some((item) => item.innerText.trim() === 'Favorites')")),
    "the Favorites entry to go away");
  const answer = await app.call("count_favorite_sessions");
  assert.deepEqual(answer, { ok: 0 });
}
