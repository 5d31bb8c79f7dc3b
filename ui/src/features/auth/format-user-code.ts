/**
 * The user code as the device-code screen shows it: up to 4 characters unchanged, a longer code
 * cut after its first half (rounded up) with a hyphen, so 8 characters read 4-4 and 9 read 5-4.
 */
export function formatUserCode(code: string): string {
  if (code.length <= 4) return code;
  const half = Math.ceil(code.length / 2);
  return `${code.slice(0, half)}-${code.slice(half)}`;
}
