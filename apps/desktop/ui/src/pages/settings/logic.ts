// The settings page's decisions that don't need a view: which section the navigation
// lights, what the rows say about the proxy, the NAS list, the backup and the last
// analysis, when the dialogs may save, and where an explanation popover goes.
import { countPhrases, joinList, type Locale, type Translate } from '../../i18n/i18n';
import { errorClass, errorMessage, isCancelled } from '../../lib/errors';
import type { BackupStatus, BackupTarget, TargetForm } from '../../stores/backup';
import type { NasView } from '../../stores/nas';
import type { Tier } from '../../stores/settings';

export const SECTIONS = [
  ['sec-general', 'navGeneral'],
  ['sec-keys', 'navKeys'],
  ['sec-performance', 'navPerformance'],
  ['sec-personal', 'navPersonal'],
  ['sec-data', 'navData'],
  ['sec-backup', 'navBackup'],
  ['sec-nas', 'navNas'],
  ['sec-about', 'navAbout'],
] as const;

export type SectionId = (typeof SECTIONS)[number][0];

// The last section whose top is within 96 px of the scroll area's top; the last section
// once the area is scrolled to (within 4 px of) its bottom. tops are relative to the
// scroll area's top edge as it is now.
export function activeSection(tops: number[], scrollTop: number, clientHeight: number, scrollHeight: number): number {
  if (tops.length === 0) return 0;
  if (scrollHeight - scrollTop - clientHeight < 4) return tops.length - 1;
  let at = 0;
  tops.forEach((top, i) => {
    if (top <= 96) at = i;
  });
  return at;
}

export function tierLabelKey(tier: Tier | null): string {
  switch (tier) {
    case 'ultra':
      return 'settings.tierUltra';
    case 'high':
      return 'settings.tierHigh';
    case 'fast':
      return 'settings.tierStandard';
    default:
      return 'settings.tierAutoShort';
  }
}

export interface ScanInfo {
  model?: string | null;
  clip?: string | null;
  vision?: boolean;
  cpu_only?: boolean;
  cores?: number;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

// The hardware box of the analysis row: one text per line, or null without information.
export function scanInfoLines(t: Translate, raw: unknown): { quality: string; clip: string; vision: string; cores: string } | null {
  if (!isObject(raw)) return null;
  const info = raw as ScanInfo;
  const model = typeof info.model === 'string' ? info.model : null;
  const quality =
    model === null ? '—' : t(model.includes('SigLIP') ? 'settings.tierUltra' : model.includes('L/14') ? 'settings.tierHigh' : 'settings.tierStandard');
  const clip =
    info.clip === null
      ? t('settings.off')
      : typeof info.clip === 'string'
        ? t(info.clip.startsWith('gpu') || info.clip.startsWith('coreml') ? 'settings.hwGpu' : 'settings.hwCpu')
        : '—';
  const vision = info.vision ? t(info.cpu_only ? 'settings.hwVisionCpu' : 'settings.hwVisionAuto') : t('settings.off');
  return { quality, clip, vision, cores: typeof info.cores === 'number' ? String(info.cores) : '—' };
}

export interface ProxyInfo {
  system: string | null;
  manual: string | null;
  active: string | null;
  exceptions: string[];
  exclude_simple: boolean;
}

export function proxyDesc(t: Translate, locale: Locale, p: ProxyInfo): string {
  let text: string;
  if (p.manual) text = t('settings.proxyManual', { url: p.manual });
  else if (p.system) text = t('settings.proxyFollow', { url: p.system });
  else text = t('settings.proxyDirect');
  if (p.active) {
    const hosts = [...p.exceptions];
    if (p.exclude_simple) hosts.push(t('settings.proxySimple'));
    if (hosts.length) text += ` ${t('settings.proxyBypass', { list: joinList(locale, hosts) })}`;
  }
  return text;
}

const PROXY_KINDS = ['port', 'host', 'unsupported'];

// "kind" or "kind:scheme" of proxy_set; a full disk as everywhere; another text shows as it is.
export function proxyErrorText(t: Translate, locale: Locale, text: string): string {
  if (errorClass(text) === 'space') return errorMessage(t, locale, text);
  const colon = text.indexOf(':');
  const kind = colon < 0 ? text : text.slice(0, colon);
  if (!PROXY_KINDS.includes(kind)) return text;
  return t(`settings.proxyBad.${kind}`, { scheme: colon < 0 ? '' : text.slice(colon + 1) });
}

// A failure of the NAS client in its own words: which of name, port, sign-in, share or
// access failed. Texts of other kinds (a NAS turned off, one that needs its password) are
// already worded for the user and stay as they are; a full disk (the password's store) is
// told as everywhere.
export function nasErrorMessage(t: Translate, locale: Locale, text: string): string {
  if (isCancelled(text)) return '';
  if (errorClass(text) === 'space') return errorMessage(t, locale, text);
  let m = /^net:.*\(no computer named (.+) was found\)$/s.exec(text);
  if (m) return t('settings.nasErrHost', { host: m[1]! });
  m = /^net:.*\((.+) does not answer on port (\d+)\)$/s.exec(text);
  if (m) return t('settings.nasErrPort', { host: m[1]!, port: m[2]! });
  m = /^net:.*?the server cannot be reached \((.*)\)$/s.exec(text);
  if (m) return t('settings.nasErrNet', { detail: m[1]! });
  if (/^auth:.*wrong user name or password$/s.test(text)) return t('settings.nasErrAuth');
  if (/no such share or folder on that server$/.test(text)) return t('settings.nasErrShare');
  if (text.startsWith('denied:')) return t('settings.nasErrDenied');
  return text.replace(/^(net|auth):/, '');
}

// The description line of one NAS row.
export function nasStatusLine(t: Translate, n: NasView, busy: boolean, failure: string | undefined, errorClassOf: (s: string) => string): string {
  const on = n.enabled && n.connected;
  let state: string;
  if (!n.enabled) state = t('settings.nasDisabled');
  else if (busy) state = t('settings.nasConnecting');
  else if (n.connected) state = t('settings.nasConnected');
  else {
    const cls = n.error ? errorClassOf(n.error) : 'other';
    state = t(cls === 'auth' ? 'settings.nasWhyAuth' : cls === 'denied' ? 'settings.nasWhyDenied' : cls === 'net' ? 'settings.nasWhyNet' : 'settings.nasOffline');
  }
  let line = `${on ? '●' : '○'} ${state} · ${n.host} · ${n.user || t('settings.nasGuestWord')}`;
  if (failure) line += ` · ${failure}`;
  return line;
}

export interface NasFormState {
  name: string;
  host: string;
  user: string;
  password: string;
  remember: boolean;
}

// Save is allowed after a successful test since the last edit, or, when editing, while
// address and user are the stored ones and no password was typed (only the name changed).
export function nasCanSave(form: NasFormState, editing: NasView | null, testedOk: boolean, busy: boolean): boolean {
  if (busy) return false;
  if (testedOk) return true;
  if (!editing) return false;
  return form.host.trim() === editing.host.trim() && form.user.trim() === editing.user.trim() && form.password === '';
}

export function targetCanSave(form: TargetForm, editing: BackupTarget | null, busy: boolean): boolean {
  if (busy) return false;
  if (!form.account.trim() || !form.bucket.trim() || !form.accessKey.trim()) return false;
  return form.secret !== '' || !!editing?.has_secret;
}

export type Summary = { key: string; vars: Record<string, string | number> };

// The automatic backup's line when no action of this visit said anything.
export function backupSummary(s: BackupStatus, when: (secs: number) => string): Summary {
  const failed = s.targets.find((x) => x.last_error);
  if (failed) return { key: 'settings.backupSummaryFailed', vars: { error: `${failed.name}: ${failed.last_error}` } };
  const newest = Math.max(0, ...s.targets.map((x) => x.last_ok || 0));
  if (newest > 0) return { key: 'settings.backupLast', vars: { when: when(newest) } };
  return { key: 'settings.backupNothingYet', vars: {} };
}

// The copies-to-keep stepper: digits only, rounded, 1 to 1000; null for no number.
export function clampKeep(v: number | string): number | null {
  const n = typeof v === 'number' ? v : Number(String(v).replace(/\D/g, '') || NaN);
  if (!Number.isFinite(n)) return null;
  return Math.min(1000, Math.max(1, Math.round(n)));
}

export function diagnosticsName(now: Date): string {
  return `zephlin-diagnostics-${now.toISOString().slice(0, 10)}.txt`;
}

export interface TasteCounts {
  styles: number;
  examples: number;
  refs: number;
  skipped?: number;
}

export function exportedText(t: Translate, c: TasteCounts): string {
  const text = t('settings.exportTasteDone', countPhrases(t, { styles: ['settings.tasteStyles', c.styles], examples: ['settings.tasteLabels', c.examples], refs: ['styles.refPhotos', c.refs] }));
  return (c.skipped ?? 0) > 0 ? `${text} ${t('settings.exportTasteSkipped', { count: c.skipped ?? 0 })}` : text;
}

export const importedText = (t: Translate, c: TasteCounts): string =>
  t('settings.importTasteDone', countPhrases(t, { styles: ['settings.tasteNewStyles', c.styles], examples: ['settings.tasteLabels', c.examples], refs: ['styles.refPhotos', c.refs] }));

// Unix seconds in the page language's medium date and short time.
export function whenText(locale: Locale, secs: number): string {
  return new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(secs * 1000));
}

// Where an explanation popover goes: 340 px wide (at most the window less 24), 10 px
// under its button, 12 px from the window edges, above the button when it doesn't fit.
export function placePopover(
  button: { left: number; top: number; bottom: number; width: number },
  height: number,
  win: { width: number; height: number },
): { left: number; top: number; width: number } {
  const width = Math.min(340, win.width - 24);
  const centre = button.left + button.width / 2;
  const left = Math.min(Math.max(12, centre - width / 2), win.width - 12 - width);
  let top = button.bottom + 10;
  if (top + height > win.height - 12) top = Math.max(12, button.top - 10 - height);
  return { left, top, width };
}

// The packs a tier needs, and the one that says whether the tier is installed.
export function tierPacks(tier: Tier): string[] {
  return tier === 'ultra' ? ['standard', 'ultra'] : tier === 'high' ? ['high'] : ['standard'];
}

export const TIER_MAIN_PACK: Record<Tier, string> = { fast: 'standard', high: 'high', ultra: 'ultra' };

// A row's result, worded when shown so that it follows a change of the page language.
export type Said = { say: (t: Translate, locale: Locale) => string; error: boolean };
export const said = (say: Said['say'], error = false): Said => ({ say, error });
