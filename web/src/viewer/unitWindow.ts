// Which units of a long text shown whole are in the page: those near the visible area of the
// scrolling column, each measured once rendered; the others hold their room in two empty spaces
// around them, by their measured heights, or by an estimate for those never rendered. Building a text of megabytes as
// elements at once costs seconds of the page's thread and hundreds of thousands of nodes; a view
// holds a few units of it.
//
// The arithmetic is kept apart from React so that it can be reasoned about (and tested) alone.

/** Pixels per code unit assumed before any unit of the text has been measured. */
export const DEFAULT_PX_PER_CODE_UNIT = 0.25;
/** Room beyond each edge of the visible area, in heights of the area, whose units are rendered. */
export const WINDOW_MARGIN_VIEWS = 0.5;

/** A place in the text as the view shows it: a unit, and how far its top lies from the view's top. */
export interface UnitAnchor {
  index: number;
  offset: number;
}

export class UnitLayout {
  private readonly measured: (number | undefined)[];
  private measuredPx = 0;
  private measuredLength = 0;

  constructor(private readonly lengths: readonly number[]) {
    this.measured = new Array<number | undefined>(lengths.length);
  }

  get count(): number {
    return this.lengths.length;
  }

  /**
   * Px per code unit for the units never rendered: the ratio of those measured so far, so that a
   * long text's later units hold about the room they will take.
   */
  private ratio(): number {
    return this.measuredLength > 0 ? this.measuredPx / this.measuredLength : DEFAULT_PX_PER_CODE_UNIT;
  }

  /** The height the unit takes in the layout: measured, else estimated. */
  height(index: number): number {
    return this.measured[index] ?? Math.ceil(this.lengths[index] * this.ratio());
  }

  /** Records the unit's rendered height; answers whether anything the layout holds changed. */
  measure(index: number, height: number): boolean {
    const before = this.measured[index];
    if (before === height) return false;
    if (before === undefined) this.measuredLength += this.lengths[index];
    this.measuredPx += height - (before ?? 0);
    this.measured[index] = height;
    return true;
  }

  isMeasured(index: number): boolean {
    return this.measured[index] !== undefined;
  }

  /** Where the unit's top lies below the text's top. */
  top(index: number): number {
    let top = 0;
    for (let unit = 0; unit < index; unit += 1) top += this.height(unit);
    return top;
  }

  total(): number {
    return this.top(this.count);
  }

  /**
   * The units, first and last (inclusive), that meet the band from `from` to `to` (in pixels from
   * the text's top); first > last when none does.
   */
  unitsWithin(from: number, to: number): [number, number] {
    let first = -1;
    let last = -2;
    let top = 0;
    for (let unit = 0; unit < this.count; unit += 1) {
      const bottom = top + this.height(unit);
      if (bottom > from && top < to) {
        if (first < 0) first = unit;
        last = unit;
      } else if (top >= to) {
        break;
      }
      top = bottom;
    }
    return first < 0 ? [0, -1] : [first, last];
  }

  /**
   * The unit at the view's top edge (`viewTop` pixels below the text's top) and where its top
   * stands from that edge; null when the text starts below the edge or ends above it, where no
   * change of its units moves what the view shows of it.
   */
  anchorAt(viewTop: number): UnitAnchor | null {
    if (viewTop <= 0) return null;
    let top = 0;
    for (let unit = 0; unit < this.count; unit += 1) {
      const bottom = top + this.height(unit);
      if (bottom > viewTop) return { index: unit, offset: top - viewTop };
      top = bottom;
    }
    return null;
  }
}

/** The band of the text, in pixels from its top, whose units are to be rendered. */
export function renderBand(viewTop: number, viewHeight: number): [number, number] {
  const margin = viewHeight * WINDOW_MARGIN_VIEWS;
  return [viewTop - margin, viewTop + viewHeight + margin];
}
