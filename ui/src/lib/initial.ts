/** The upper-cased first character of a name, for the small initial squares and circles. */
export function initial(name: string): string {
  const first = name.codePointAt(0);
  return first === undefined ? '' : String.fromCodePoint(first).toUpperCase();
}
