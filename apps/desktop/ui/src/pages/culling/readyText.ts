// The numbers of the ready screen as text: the probe's size and the time estimate.
import type { Locale } from '../../i18n/i18n';

export function readySize(locale: Locale, bytes: number): string {
  const nf = (digits: number) => new Intl.NumberFormat(locale, { maximumFractionDigits: digits, minimumFractionDigits: digits });
  if (bytes >= 1e9) return `${nf(1).format(bytes / 1e9)} GB`;
  return `${nf(0).format(Math.max(1, bytes / 1e6))} MB`;
}

export function etaText(seconds: number): { key: string; n: number } {
  if (seconds < 90) return { key: 'cull.etaSeconds', n: Math.max(5, Math.round(seconds / 5) * 5) };
  if (seconds < 5400) return { key: 'cull.etaMinutes', n: Math.round(seconds / 60) };
  return { key: 'cull.etaHours', n: Math.round(seconds / 360) / 10 };
}
