const twoDigits = (value: number) => String(value).padStart(2, '0');

/** The local date and time of an ISO text as "2025/01/05 09:07" (24-hour clock). */
export function formatPreviewDate(iso: string): string {
  const date = new Date(iso);
  const day = `${date.getFullYear()}/${twoDigits(date.getMonth() + 1)}/${twoDigits(date.getDate())}`;
  return `${day} ${twoDigits(date.getHours())}:${twoDigits(date.getMinutes())}`;
}
