// A decision's reasons as the inspector writes them: the back end sends keys with parameters,
// the page turns them into one sentence in its own language.
import { joinReasons, type Locale, type Translate } from '../../../i18n/i18n';
import type { Mark } from '../../../stores/projects';

export interface Reason {
  k: string;
  p?: Record<string, unknown>;
}

export const manualReason = (state: Mark): Reason => ({ k: 'reason.manual', p: { stateKey: `state.${state}` } });

// Anything not shaped like a reason (an old cache, a newer back end) is left out.
export function readReasons(value: unknown): Reason[] {
  if (!Array.isArray(value)) return [];
  return value.filter((r): r is Reason => typeof r === 'object' && r !== null && typeof (r as Reason).k === 'string');
}

export function reasonText(t: Translate, r: Reason): string {
  const p = r.p ?? {};
  if (r.k === 'reason.nearBest') {
    // A gap of less than half a point would read "0 points behind": the text without a figure says it truly.
    if (typeof p.diff !== 'number' || !(p.diff > 0)) return t('reason.nearBestNoDiff');
    return t(r.k, { diff: p.diff, count: p.diff });
  }
  const vars: Record<string, string | number> = {};
  for (const [name, v] of Object.entries(p)) {
    if (typeof v !== 'string' && typeof v !== 'number') continue;
    if (name === 'stateKey') vars.state = t(String(v));
    else vars[name] = v;
  }
  // Scores that round to one whole number come with their tenths; both then show one
  // decimal, so the lead that decided reads as one ("57.4 vs 57.0", not "57 vs 57").
  const { best, score } = p;
  if (typeof best === 'number' && typeof score === 'number' && (!Number.isInteger(best) || !Number.isInteger(score) || best === score)) {
    vars.best = best.toFixed(1);
    vars.score = score.toFixed(1);
  }
  return t(r.k, vars);
}

// The reasons of a finished analysis: the back end's without its manual one, behind the
// manual reason when the user decided.
export function doneReasons(decision: { state: Mark; manual: boolean } | undefined, fetched: readonly Reason[] | null): Reason[] {
  if (!decision) return [];
  const head = decision.manual ? [manualReason(decision.state)] : [];
  return [...head, ...(fetched ?? []).filter((r) => r.k !== 'reason.manual')];
}

export function reasonsSentence(t: Translate, locale: Locale, reasons: readonly Reason[]): string {
  return joinReasons(locale, reasons.map((r) => reasonText(t, r)));
}
