// The heights of a long list's slots as a tree of partial sums (a Fenwick tree): where a slot
// starts, which slot covers an offset and what one slot's new height does to those below it are
// each answered in about log2(count) steps, so a list of 50,000 cards is placed and corrected
// without walking it.

export class SlotHeights {
  readonly count: number;
  private readonly sizes: Float64Array;
  /** Entry i (from 1) holds the sum of the (i & -i) sizes ending with slot i - 1. */
  private readonly tree: Float64Array;
  /** The largest power of two not above the count: where a search down the tree starts. */
  private readonly topStep: number;
  private sum = 0;

  /**
   * `estimate` for every slot but those `known` answers a height for. Made in one pass over the
   * slots: the only step whose cost grows with the list.
   */
  constructor(count: number, estimate: number, known?: (index: number) => number | undefined) {
    this.count = count;
    this.sizes = new Float64Array(count).fill(estimate);
    if (known) {
      for (let index = 0; index < count; index += 1) {
        const size = known(index);
        if (size !== undefined) this.sizes[index] = size;
      }
    }
    this.tree = new Float64Array(count + 1);
    for (let node = 1; node <= count; node += 1) {
      this.tree[node] += this.sizes[node - 1];
      this.sum += this.sizes[node - 1];
      const parent = node + (node & -node);
      if (parent <= count) this.tree[parent] += this.tree[node];
    }
    let step = 1;
    while (step * 2 <= count) step *= 2;
    this.topStep = count === 0 ? 0 : step;
  }

  size(index: number): number {
    return this.sizes[index];
  }

  /** Sets a slot's height; answers how much it changed. */
  set(index: number, size: number): number {
    const delta = size - this.sizes[index];
    if (delta === 0) return 0;
    this.sizes[index] = size;
    for (let node = index + 1; node <= this.count; node += node & -node) this.tree[node] += delta;
    this.sum += delta;
    return delta;
  }

  /** Where the slot starts: the heights of all slots before it. */
  start(index: number): number {
    let start = 0;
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
    for (let step = this.topStep; step > 0; step >>= 1) {
      const next = position + step;
      if (next <= this.count && this.tree[next] <= rest) {
        position = next;
        rest -= this.tree[next];
      }
    }
    return Math.max(0, Math.min(position, this.count - 1));
  }
}
