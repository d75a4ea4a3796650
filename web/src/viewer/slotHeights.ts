// The heights of a long list's slots as a tree of partial sums (a Fenwick tree): where a slot
// starts, which slot covers an offset and what one slot's new height does to those below it are
// each answered in about log2(count) steps, so a list of 50,000 cards is placed and corrected
// without walking it. The tree holds each slot's difference from the estimate, so a list of
// estimates is made without a pass over its slots.

export class SlotHeights {
  readonly count: number;
  private readonly estimate: number;
  /** Each slot's height less the estimate. */
  private readonly differences: Float64Array;
  /** Entry i (from 1) holds the sum of the (i & -i) differences ending with slot i - 1. */
  private readonly tree: Float64Array;
  /** The largest power of two not above the count: where a search down the tree starts. */
  private readonly topStep: number;
  private sum: number;

  /** `estimate` for every slot but those `known` answers a height for (asked of each slot). */
  constructor(count: number, estimate: number, known?: (index: number) => number | undefined) {
    this.count = count;
    this.estimate = estimate;
    this.differences = new Float64Array(count);
    this.tree = new Float64Array(count + 1);
    this.sum = count * estimate;
    let step = 1;
    while (step * 2 <= count) step *= 2;
    this.topStep = count === 0 ? 0 : step;
    if (known) {
      for (let index = 0; index < count; index += 1) {
        const size = known(index);
        if (size !== undefined) this.set(index, size);
      }
    }
  }

  size(index: number): number {
    return this.estimate + this.differences[index];
  }

  /** Sets a slot's height; answers how much it changed. */
  set(index: number, size: number): number {
    const delta = size - this.size(index);
    if (delta === 0) return 0;
    this.differences[index] += delta;
    for (let node = index + 1; node <= this.count; node += node & -node) this.tree[node] += delta;
    this.sum += delta;
    return delta;
  }

  /** Where the slot starts: the heights of all slots before it. */
  start(index: number): number {
    let start = index * this.estimate;
    for (let node = index; node > 0; node -= node & -node) start += this.tree[node];
    return start;
  }

  total(): number {
    return this.sum;
  }

  /** The slot that covers `offset` (the first at or below 0, the last past the end). */
  indexAt(offset: number): number {
    let position = 0;
    let rest = offset;
    // Going down, the node `position + step` covers the `step` slots after `position`.
    for (let step = this.topStep; step > 0; step >>= 1) {
      const next = position + step;
      if (next > this.count) continue;
      const covered = step * this.estimate + this.tree[next];
      if (covered <= rest) {
        position = next;
        rest -= covered;
      }
    }
    return Math.max(0, Math.min(position, this.count - 1));
  }
}
