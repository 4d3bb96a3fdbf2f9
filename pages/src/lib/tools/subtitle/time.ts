// Date-times of the service shown in local time.

const two = (n: number) => String(n).padStart(2, '0');

/**
 * "2024-03-05 07:09" in local time. An empty value reads "-"; a text that is not a
 * date-time is shown as it came.
 */
export function formatLocalTime(value: string | number | null | undefined): string {
  if (value === null || value === undefined || value === '') return '-';
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return String(value);
  return (
    `${String(d.getFullYear()).padStart(4, '0')}-${two(d.getMonth() + 1)}-${two(d.getDate())} ` +
    `${two(d.getHours())}:${two(d.getMinutes())}`
  );
}
