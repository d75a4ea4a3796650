// jsdom lays nothing out: a windowed list under test is given the sizes it would measure.

/**
 * Makes `property` of every element matching `selector` read `value`, or what `value` answers for
 * the element (others read as before); answers the function that puts the property back.
 */
export function stubLayout(
  property: "clientHeight" | "offsetHeight",
  selector: string,
  value: number | ((element: HTMLElement) => number),
): () => void {
  const own = Object.getOwnPropertyDescriptor(HTMLElement.prototype, property);
  const inherited = own ?? Object.getOwnPropertyDescriptor(Element.prototype, property);
  Object.defineProperty(HTMLElement.prototype, property, {
    configurable: true,
    get(this: HTMLElement) {
      if (!this.matches(selector)) return inherited?.get?.call(this) ?? 0;
      return typeof value === "number" ? value : value(this);
    },
  });
  return () => {
    if (own) Object.defineProperty(HTMLElement.prototype, property, own);
    else delete (HTMLElement.prototype as unknown as Record<string, unknown>)[property];
  };
}
