/** The address as the account card shows it: first character, four bullets, then "@" onward. */
export function maskEmail(address: string): string {
  const at = address.indexOf("@");
  if (at <= 0) return address;
  return `${address[0]}••••${address.slice(at)}`;
}
