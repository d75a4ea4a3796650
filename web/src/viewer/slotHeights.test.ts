import { describe, expect, it } from "vitest";
import { SlotHeights } from "./slotHeights";

/** The same answers by walking the sizes one by one. */
function walked(sizes: number[]) {
  const start = (index: number) => sizes.slice(0, index).reduce((sum, size) => sum + size, 0);
  const indexAt = (offset: number) => {
    let index = 0;
    while (index < sizes.length - 1 && start(index + 1) <= offset) index += 1;
    return index;
  };
  return { start, indexAt, total: () => start(sizes.length) };
}

describe("slot heights", () => {
  it.each([1, 2, 7, 64, 100])("places %i slots as walking them does, after any change of one", (count) => {
    // A fixed, uneven series: no randomness, so a failure repeats.
    const sizes = Array.from({ length: count }, (_, n) => (n * 37) % 90);
    const known = (index: number) => (index % 3 === 0 ? undefined : sizes[index]);
    const heights = new SlotHeights(count, 150, known);
    sizes.forEach((_size, index) => {
      if (known(index) === undefined) sizes[index] = 150;
    });
    const check = () => {
      const plain = walked(sizes);
      expect(heights.total()).toBe(plain.total());
      for (let index = 0; index <= count; index += 1) expect(heights.start(index)).toBe(plain.start(index));
      for (let offset = -10; offset <= plain.total() + 10; offset += 7) expect(heights.indexAt(offset)).toBe(plain.indexAt(offset));
    };
    check();
    for (const index of [0, count - 1, Math.floor(count / 2)]) {
      const delta = heights.set(index, index % 2 === 0 ? 0 : 333);
      expect(delta).toBe((index % 2 === 0 ? 0 : 333) - sizes[index]);
      sizes[index] = index % 2 === 0 ? 0 : 333;
      check();
    }
  });
});
