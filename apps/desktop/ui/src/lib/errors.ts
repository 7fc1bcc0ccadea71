// Error texts of commands fall into classes by their prefix; each class has one message.
import { translate, type Locale } from '../i18n/i18n';
import { formatBytes } from './format';

export type ErrorClass = 'space' | 'verify' | 'net' | 'auth' | 'denied' | 'stalled' | 'unlisted' | 'cancelled' | 'other';

// "stalled:" is followed by the mount point of a share that did not answer a look in time;
// "unlisted:" by why a folder could not be read, ":" and that folder.
const PREFIXED = ['space', 'verify', 'net', 'auth', 'denied', 'stalled', 'unlisted'] as const;

export function errorClass(text: string): ErrorClass {
  for (const p of PREFIXED) if (text.startsWith(`${p}:`)) return p;
  return isCancelled(text) ? 'cancelled' : 'other';
}

// The one rule for a cancelled operation, wherever a failure text is looked at.
export function isCancelled(text: string): boolean {
  return text === 'cancelled' || text.endsWith('cancelled');
}

export interface SpaceText {
  need: number;
  free: number;
  context: string;
}

// "space:" context, the bytes needed, ":" and the bytes free.
export function parseSpace(text: string): SpaceText | null {
  const m = /^space:(.*?):?(\d+):(\d+)\s*$/s.exec(text);
  if (!m) return null;
  const need = Number(m[2]);
  const free = Number(m[3]);
  if (!Number.isSafeInteger(need) || !Number.isSafeInteger(free)) return null;
  return { need, free, context: m[1]!.replace(/[:\s]+$/, '') };
}

// A folder that could not be read, as the back end names it: the folder and why ("denied",
// "io", "not_connected", "unsupported", or the system's own text).
export interface Unlisted {
  path: string;
  reason: string;
}

export function parseUnlisted(text: string): Unlisted | null {
  const m = /^unlisted:([^:]*):(.+)$/s.exec(text);
  return m ? { reason: m[1]!, path: m[2]! } : null;
}

export function errorDetail(text: string): string {
  const cls = errorClass(text);
  if (cls === 'other') return text;
  if (cls === 'cancelled') return '';
  if (cls === 'space') return parseSpace(text)?.context ?? '';
  if (cls === 'unlisted') return parseUnlisted(text)?.path ?? '';
  return text.slice(cls.length + 1).trim();
}

export type TFn = (key: string, vars?: Record<string, string | number>) => string;

const UNLISTED_REASONS: Record<string, string> = {
  denied: 'errors.unlistedDenied',
  io: 'errors.unlistedIo',
  not_connected: 'errors.unlistedNotConnected',
  unsupported: 'errors.unlistedUnsupported',
};

// Why a folder could not be read, in the page's words; a reason the page has no words for
// is the system's own text.
export function unlistedReason(t: TFn, reason: string): string {
  const key = UNLISTED_REASONS[reason];
  return key ? t(key) : reason;
}

export function unlistedMessage(t: TFn, u: Unlisted): string {
  return t('errors.unlisted', { folder: u.path, reason: unlistedReason(t, u.reason) });
}

export function errorMessage(t: TFn, locale: Locale, text: string): string {
  const cls = errorClass(text);
  switch (cls) {
    case 'cancelled':
      return '';
    case 'other':
      return text;
    case 'space': {
      const s = parseSpace(text);
      if (!s) return t('errors.spaceUnknown');
      const sizes = { need: formatBytes(locale, s.need), free: formatBytes(locale, s.free) };
      // A writer that names the folder it found no room in gives its whole path.
      return s.context.startsWith('/') ? t('errors.spaceIn', { ...sizes, folder: s.context }) : t('errors.space', sizes);
    }
    case 'stalled':
      return t('errors.stalled', { share: errorDetail(text) });
    case 'unlisted': {
      const u = parseUnlisted(text);
      return u ? unlistedMessage(t, u) : text;
    }
    default:
      return t(`errors.${cls}`);
  }
}

// A failure where the other failures are already in the user's words: a full disk as
// errorMessage says it, any other text as it is.
export function spaceMessageOr(t: TFn, locale: Locale, text: string): string {
  return errorClass(text) === 'space' ? errorMessage(t, locale, text) : text;
}

// The message set inside another sentence's brackets: without its own full stop, or the
// sentence would end ".)." ("。）。").
export function errorClause(t: TFn, locale: Locale, text: string): string {
  return errorMessage(t, locale, text).replace(/[.。]+$/u, '');
}

export function errorMessageIn(locale: Locale, text: string): string {
  return errorMessage((k, v) => translate(locale, k, v), locale, text);
}

// A rejection from invoke is a text; anything else thrown is made into one.
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}
