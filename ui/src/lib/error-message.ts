/**
 * The text to show for a failed call: native commands reject with their error text, page code
 * rejects with an Error.
 */
export function errorMessage(reason: unknown, fallback = 'Unknown error'): string {
  if (typeof reason === 'string') return reason.length > 0 ? reason : fallback;
  if (reason instanceof Error) return reason.message.length > 0 ? reason.message : fallback;
  return fallback;
}
