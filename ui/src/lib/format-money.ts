// Money as the printed receipt and the receipt preview both write it.

/**
 * "-" for a negative number, "$", then the magnitude with two decimals. The sign is taken before
 * rounding, so -0.004 is "-$0.00"; toFixed rounds from the exact binary value, a tie going up.
 */
export function formatMoney(amount: number): string {
  return `${amount < 0 ? '-' : ''}$${Math.abs(amount).toFixed(2)}`;
}
