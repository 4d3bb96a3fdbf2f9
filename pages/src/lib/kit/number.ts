// The number field's text rules, and the check that keeps an emptied or non-numeric field
// out of every request.

/** Digits after the point in the decimal text of a step (1 → 0, 0.01 → 2, 1e-7 → 7). */
export function decimalsOf(step: number): number {
  if (!Number.isFinite(step)) return 0;
  const text = String(step);
  const exp = /e-(\d+)$/i.exec(text);
  if (exp) {
    const mantissa = text.slice(0, exp.index);
    const dot = mantissa.indexOf('.');
    return Number(exp[1]) + (dot < 0 ? 0 : mantissa.length - dot - 1);
  }
  const dot = text.indexOf('.');
  return dot < 0 ? 0 : text.length - dot - 1;
}

/** What the field shows: the value with the step's decimals; nothing for a non-number. */
export function numberFieldText(value: number, step: number): string {
  if (typeof value !== 'number' || !Number.isFinite(value)) return '';
  return value.toFixed(decimalsOf(step));
}

/** The value a committed field gives: its numeric reading unchanged, NaN when empty or not a number. */
export function readNumberField(text: string): number {
  if (text.trim() === '') return Number.NaN;
  return Number(text);
}

/** The message of a field that holds no usable number. */
export function invalidNumberText(label: string): string {
  return label ? `「${label}」不是有效的数值，请重新填写` : '请输入有效的数值';
}

/**
 * The value of a number field for a request: fails with the user's message when the field
 * was emptied or holds no finite number, so such a value never reaches the media service.
 */
export function requireNumber(value: unknown, label = ''): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) throw new Error(invalidNumberText(label));
  return value;
}
