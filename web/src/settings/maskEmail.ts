/**
 * The address as the account card shows it: first character, four bullets, then "@" onward. The
 * first character is a whole code point, so an address that starts with an emoji keeps it whole.
 */
export function maskEmail(address: string): string {
  const at = address.indexOf("@");
  if (at <= 0) return address;
  const first = String.fromCodePoint(address.codePointAt(0)!);
  return `${first}••••${address.slice(at)}`;
}
