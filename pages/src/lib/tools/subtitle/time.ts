// Date-times of the service shown in local time.

const two = (n: number) => String(n).padStart(2, '0');

/**
 * "2024-03-05 07:09" in local time. An empty value reads "-"; a text that is not a
 * date-time is shown as it came.
 */
export function formatLocalTime(value: string | number | null | undefined): string {
  if (value === null || value === undefined || value === '') return '-';
  // "2024-03-05 07:09:00" is read as "2024-03-05T07:09:00" (local time), which every engine parses alike.
  const d = new Date(typeof value === 'string' ? value.replace(/^(\d{4}-\d{2}-\d{2}) (\d)/, '$1T$2') : value);
  if (Number.isNaN(d.getTime())) return String(value);
  return (
    `${String(d.getFullYear()).padStart(4, '0')}-${two(d.getMonth() + 1)}-${two(d.getDate())} ` +
    `${two(d.getHours())}:${two(d.getMinutes())}`
  );
}
