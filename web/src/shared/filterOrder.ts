// The two option orders of the filter dropdowns.
import { directorySegments } from "./agents";
import type { FilterOption } from "./displayFields";

const collator = () => new Intl.Collator(undefined);

/** Count descending, then label ascending; the sort is stable, so equal options keep their order. */
export function sortOptionsByCount(options: FilterOption[]): FilterOption[] {
  const compare = collator().compare;
  return [...options].sort((a, b) => (b.count ?? 0) - (a.count ?? 0) || compare(a.label, b.label));
}

export function keepOrder(options: FilterOption[]): FilterOption[] {
  return options;
}

interface TreeNode {
  segment: string;
  children: Map<string, TreeNode>;
  subtreeCount: number;
  entry?: FilterOption;
}

/**
 * Working directories as a tree: a directory comes before its descendants, and siblings are ordered
 * by how many sessions their whole subtree holds. Paths that name the same node keep the busiest.
 */
export function directoryTreeOrder(options: FilterOption[]): FilterOption[] {
  const root: TreeNode = { segment: "", children: new Map(), subtreeCount: 0 };
  for (const option of options) {
    let node = root;
    for (const segment of directorySegments(option.value)) {
      let child = node.children.get(segment);
      if (!child) {
        child = { segment, children: new Map(), subtreeCount: 0 };
        node.children.set(segment, child);
      }
      node = child;
    }
    if (!node.entry || (option.count ?? 0) > (node.entry.count ?? 0)) node.entry = option;
  }

  // Iterative post-order, so a very deep path cannot exhaust the stack.
  const postOrder: TreeNode[] = [];
  const pending: TreeNode[] = [root];
  while (pending.length > 0) {
    const node = pending.pop()!;
    postOrder.push(node);
    pending.push(...node.children.values());
  }
  for (let i = postOrder.length - 1; i >= 0; i -= 1) {
    const node = postOrder[i];
    let total = node.entry?.count ?? 0;
    for (const child of node.children.values()) total += child.subtreeCount;
    node.subtreeCount = total;
  }

  const compare = collator().compare;
  const ordered: FilterOption[] = [];
  const walk: TreeNode[] = [root];
  while (walk.length > 0) {
    const node = walk.pop()!;
    if (node.entry) ordered.push(node.entry);
    const children = [...node.children.values()].sort(
      (a, b) => b.subtreeCount - a.subtreeCount || compare(a.segment, b.segment),
    );
    for (let i = children.length - 1; i >= 0; i -= 1) walk.push(children[i]);
  }
  return ordered;
}
