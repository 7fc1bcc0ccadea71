// The taste styles as the back end answers them, and the style revision: raised whenever a
// style's learning or the default changed, so that the open project is judged again.
import { invoke, LINK_LOST, listen } from '../bridge/bridge';
import { errorText, isCancelled, parseUnlisted, unlistedReason, type TFn } from '../lib/errors';
import { getSettings } from './settings';
import { createStore } from './store';

export interface PrefsInfo {
  labels: number;
  keeps: number;
  rejects?: number;
  refs: number;
  refs_from?: string;
  imported?: number;
  trained?: number;
  active: boolean;
  strength: number;
  max_strength: number;
  min_per_class?: number;
  half_at?: number;
  full_at?: number;
}

export interface StyleInfo {
  id: string;
  name: string;
  is_default?: boolean;
  info?: PrefsInfo;
  [key: string]: unknown;
}

export const stylesStore = createStore<StyleInfo[]>([]);
export const styleRevision = createStore(0);

export const bumpStyleRevision = () => styleRevision.update((n) => n + 1);

function take(list: unknown): boolean {
  if (!Array.isArray(list)) return false;
  stylesStore.set(list as StyleInfo[]);
  return true;
}

export async function refreshStyles(): Promise<void> {
  try {
    take(await invoke<unknown>('styles_list'));
  } catch {
    /* the last list stays */
  }
}

export async function createStyle(name: string): Promise<string | null> {
  const before = new Set(stylesStore.get().map((s) => s.id));
  try {
    if (!take(await invoke('style_create', { name }))) return null;
  } catch {
    return null;
  }
  return stylesStore.get().find((s) => !before.has(s.id))?.id ?? null;
}

async function run(cmd: string, args: Record<string, unknown>, bump: boolean): Promise<void> {
  try {
    take(await invoke(cmd, args));
  } catch {
    return;
  }
  if (bump) bumpStyleRevision();
}

export const renameStyle = (id: string, name: string) => run('style_rename', { id, name }, false);
export const deleteStyle = (id: string) => run('style_delete', { id }, true);
export const makeDefault = (id: string) => run('style_set_default', { id }, true);

export async function clearStyle(id: string): Promise<void> {
  try {
    await invoke('prefs_reset', { style: id });
  } catch {
    return;
  }
  await refreshStyles();
  bumpStyleRevision();
}

// Reports progress from 0 to 1; answers null once learned, else the failure's text.
export async function learnFromFolder(dir: string, id: string | undefined, onProgress: (share: number) => void): Promise<string | null> {
  const stop = await listen<{ done?: number; total?: number }>('reference-progress', (p) => {
    const total = p?.total ?? 0;
    onProgress(total === 0 ? 1 : (p?.done ?? 0) / total);
  }).catch(() => () => {});
  try {
    const args: Record<string, unknown> = { dir, compute: 'auto', quality: getSettings().tier ?? 'fast' };
    if (id !== undefined) args.style = id;
    await invoke('learn_from_folder', args);
    await refreshStyles();
    bumpStyleRevision();
    return null;
  } catch (e) {
    return errorText(e);
  } finally {
    stop();
  }
}

// Why a learning from a folder failed, in the page's words: the failure texts that the
// learning can answer (the folder's, the scoring model's, the command frame's and the
// bridge's) each have their sentence. Texts that name a file or carry a library's message
// keep that raw text as a detail shown apart from the sentence, never inside it, so that a
// Chinese page shows no English in its line; an unknown text gets the generic sentence and
// the same detail. A folder that cannot be read is named in the sentence with why, as the
// workspace names it (`unlisted`: the folder and the back end's reason).
export interface LearnFailure {
  key: string;
  detail: string | null;
  unlisted?: { folder: string; reason: string };
}

const TOO_FEW = ['no photos in that folder', 'at least 6 readable photos are needed to learn from a folder'];
const MODEL_DAMAGED = ': refused: it does not match the SHA-256 checksum';
const MODEL_LOAD = ['load CLIP model: ', 'read aesthetic head: '];
const VOLUME_BUSY = ': too many calls are waiting on this volume; try again once it answers';

export function learnFailureOf(error: string): LearnFailure {
  if (TOO_FEW.includes(error)) return { key: 'styles.failed', detail: null };
  if (isCancelled(error)) return { key: 'styles.failedCancelled', detail: null };
  if (error === LINK_LOST) return { key: 'styles.failedLink', detail: null };
  if (error.endsWith(': not downloaded')) return { key: 'styles.failedNoModel', detail: null };
  if (error.endsWith(VOLUME_BUSY)) return { key: 'styles.failedBusy', detail: null };
  if (error.includes(MODEL_DAMAGED)) return { key: 'styles.failedModelDamaged', detail: error };
  if (MODEL_LOAD.some((p) => error.startsWith(p)) || error === 'loading panicked') return { key: 'styles.failedModel', detail: error };
  if (error.startsWith('invalid args `dir`')) return { key: 'styles.failedPath', detail: error };
  const unlisted = parseUnlisted(error);
  if (unlisted) return { key: 'styles.failedUnlisted', detail: null, unlisted: { folder: unlisted.path, reason: unlisted.reason } };
  return { key: 'styles.failedOther', detail: error === '' ? null : error };
}

export function learnFailure(t: TFn, error: string): { text: string; detail: string | null } {
  const { key, detail, unlisted } = learnFailureOf(error);
  return { text: unlisted ? t(key, { folder: unlisted.folder, reason: unlistedReason(t, unlisted.reason) }) : t(key), detail };
}

export function displayName(s: StyleInfo, fallback: string): string {
  return s.name.trim() || fallback;
}

// The creation time carried by an id "s<milliseconds>", or null.
export function createdAt(id: string): number | null {
  const m = /^s(\d+)$/.exec(id);
  return m ? Number(m[1]) : null;
}

// --- the learning meter ----------------------------------------------------------------

export interface Meter {
  have: number;
  full: number;
  fill: number;
  marks: { at: number; pos: number; key: 'markStart' | 'markHalf' | 'markFull'; lit: boolean }[];
  status: { key: string; vars: Record<string, number> };
  toFull: number | null;
}

// The learning summary that the last label answered, by style (null: the default style).
export const labelTaste = createStore<{ style: string | null; info: PrefsInfo } | null>(null);

// Whether the taste can move a score: it is in use, or both classes have their minimum of
// examples, so the next training will put it in use.
export function tasteUsable(info: PrefsInfo): boolean {
  if (info.active) return true;
  const min = info.min_per_class || 3;
  const imported = info.imported ?? 0;
  return info.keeps + info.refs + imported >= min && (info.rejects ?? info.labels - info.keeps) + imported >= min;
}

export function meterOf(info: PrefsInfo): Meter {
  const min = info.min_per_class || 3;
  const full = info.full_at ?? 81;
  const half = info.half_at ?? 29;
  const start = 2 * min;
  const imported = info.imported ?? 0;
  const have = Math.max(info.trained ?? 0, info.labels + info.refs + imported);
  const kept = info.keeps + info.refs + imported;
  const rejected = (info.rejects ?? info.labels - info.keeps) + imported;
  const needKeep = Math.max(0, min - kept);
  const needReject = Math.max(0, min - rejected);
  const marks = ([
    [start, 'markStart'],
    [half, 'markHalf'],
    [full, 'markFull'],
  ] as const).map(([at, key]) => ({ at, pos: at / full, key, lit: have >= at }));
  let status: Meter['status'];
  if (info.active) status = { key: 'meter.active', vars: { pct: Math.round(info.strength * 100), max: Math.round(info.max_strength * 100) } };
  else if (needKeep > 0 && needReject > 0) status = { key: 'meter.needBoth', vars: { keep: needKeep, reject: needReject, min } };
  else if (needKeep > 0) status = { key: 'meter.needKeep', vars: { keep: needKeep, min } };
  else if (needReject > 0) status = { key: 'meter.needReject', vars: { reject: needReject, min } };
  else status = { key: 'meter.pending', vars: {} };
  return { have, full, fill: Math.min(1, have / full), marks, status, toFull: info.active && have < full ? full - have : null };
}
