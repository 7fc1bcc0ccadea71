// Sizes in the page language's unit formatting (decimal units, as file managers show them).
import type { Locale } from '../i18n/i18n';

function unit(locale: Locale, value: number, u: 'gigabyte' | 'megabyte' | 'kilobyte', digits: number): string {
  return new Intl.NumberFormat(locale, {
    style: 'unit',
    unit: u,
    unitDisplay: 'short',
    maximumFractionDigits: digits,
  }).format(value);
}

export function formatBytes(locale: Locale, n: number): string {
  if (!(n > 0)) return unit(locale, 0, 'kilobyte', 0);
  const b = Math.max(n, 1000);
  if (b >= 1e9) return unit(locale, b / 1e9, 'gigabyte', 1);
  if (b >= 1e6) return unit(locale, b / 1e6, 'megabyte', b < 1e7 ? 1 : 0);
  return unit(locale, b / 1e3, 'kilobyte', 0);
}

// A size inside a label that may wrap (a button's): the number never parts from its unit.
export function unbroken(text: string): string {
  return text.replace(/ /g, '\u00a0');
}

export function formatSpeed(locale: Locale, n: number): string {
  return `${formatBytes(locale, n)}/s`;
}
