// The workspace's rules that need no back end: live decisions under the user's marks, the
// counts, the cover, the time estimates and the analysis tier.
import type { Mark, Project } from '../../../stores/projects';
import type { Tier } from '../../../stores/settings';
import type { Photo } from '../wall/photo';
import { errorClass, errorMessage, parseSpace, type TFn } from '../../../lib/errors';
import { formatBytes } from '../../../lib/format';
import type { Locale } from '../../../i18n/i18n';
import type { Decision, ProbeFile, SkippedPhotos, StatusFilter } from './state';

const manualReason = (state: Mark) => ({ k: 'reason.manual', p: { stateKey: `state.${state}` } });

// What tiles, counts and the inspector use while an analysis runs: the live decisions, with
// the marks the user made since (or cleared since) the analysis started laid over them.
export function liveDecisions(
  decided: ReadonlyMap<string, Decision>,
  atStart: Readonly<Record<string, Mark>>,
  overrides: Readonly<Record<string, Mark>>,
  arrived: ReadonlyMap<string, unknown>,
): Map<string, Decision> {
  const out = new Map(decided);
  for (const [path, d] of out) {
    if (d.manual && atStart[path] !== undefined && overrides[path] === undefined) out.delete(path);
  }
  for (const [path, state] of Object.entries(overrides)) {
    if (!arrived.has(path)) continue;
    const before = out.get(path);
    const earlier = before && !before.manual ? before.reasons : [];
    out.set(path, { state, manual: true, reasons: [manualReason(state), ...earlier] });
  }
  return out;
}

// decide_photos answers one letter per photo of its path list.
export interface DecideAnswer {
  rev: number;
  paths?: string[];
  states: string;
  manual: number[];
}

export function decisionsFromAnswer(paths: readonly string[], answer: DecideAnswer): Map<string, Decision> {
  const manual = new Set(answer.manual);
  const out = new Map<string, Decision>();
  paths.forEach((path, i) => {
    const c = answer.states[i];
    const state: Mark = c === 'k' ? 'keep' : c === 'x' ? 'reject' : 'review';
    out.set(path, { state, manual: manual.has(i), reasons: [] });
  });
  return out;
}

export const isHandled = (path: string, decisions: ReadonlyMap<string, Decision>, project: Pick<Project, 'stars'> | null) =>
  decisions.get(path)?.manual === true || (project?.stars?.[path] ?? 0) > 0;

export function handledCount(paths: readonly string[], decisions: ReadonlyMap<string, Decision>, project: Pick<Project, 'stars'> | null): number {
  let n = 0;
  for (const p of paths) if (isHandled(p, decisions, project)) n++;
  return n;
}

export type StatusCounts = Record<StatusFilter, number>;

export function stateCounts(decisions: ReadonlyMap<string, Decision>): { keep: number; review: number; reject: number } {
  const c = { keep: 0, review: 0, reject: 0 };
  for (const d of decisions.values()) c[d.state] += 1;
  return c;
}

// The filter panel's counts during an analysis; the same object comes back while the numbers
// are unchanged, so the panel does not draw again on every event.
export function scanCounts(files: readonly ProbeFile[], decisions: ReadonlyMap<string, Decision>, project: Pick<Project, 'stars'> | null, last: StatusCounts | null): StatusCounts {
  const c = stateCounts(decisions);
  let handled = 0;
  for (const f of files) if (isHandled(f.path, decisions, project)) handled++;
  const next: StatusCounts = { all: files.length, ...c, untouched: files.length - handled };
  if (last && (Object.keys(next) as StatusFilter[]).every((k) => last[k] === next[k])) return last;
  return next;
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// The project card's collage: the thumbnails of the four best photos.
export function coverOf(photos: readonly Photo[]): string[] {
  return photos
    .slice()
    .sort((a, b) => num(b.score) - num(a.score))
    .slice(0, 4)
    .map((p) => p.thumb);
}

// Seconds a first analysis of n uncached files takes on a machine with that many cores.
export function estimateSeconds(n: number, cores: number, tier: string): number {
  const s = tier === 'high' ? 0.05 : tier === 'ultra' ? 1.2 : 0.03;
  return Math.round(n * s * Math.max(1, 10 / Math.max(1, cores)));
}

// Seconds left of a running analysis; null until four photos are done.
export function etaSeconds(elapsedMs: number, done: number, total: number): number | null {
  if (done < 4) return null;
  return Math.max(1, Math.round((elapsedMs / 1000 / done) * (total - done)));
}

export interface TierFacts {
  installed: (pack: string) => boolean;
  // Whether this build can get the pack (absent: every pack can).
  available?: (pack: string) => boolean;
  memoryGb: number;
  cores: number;
}

// The tier when the user chose none: the one whose model is already there, else by
// machine, but never one whose model this build cannot get.
export function chooseTier(set: Tier | null, facts: TierFacts): Tier {
  if (set) return set;
  const high = facts.installed('high');
  const standard = facts.installed('standard');
  if (high && !standard) return 'high';
  if (standard && !high) return 'fast';
  const strong = facts.memoryGb >= 16 && facts.cores >= 8;
  return strong && (high || (facts.available?.('high') ?? true)) ? 'high' : 'fast';
}

export function tierPacks(tier: string): string[] {
  if (tier === 'ultra') return ['standard', 'ultra'];
  if (tier === 'high') return ['high'];
  return ['standard'];
}

export const analysisPacks = (tier: string) => [...tierPacks(tier), 'eyes', 'faces'];

// One photo the analysis left out, counted by its reason. A thumbnail that found no room adds
// what it needed, so that the line asks for the room of the whole analysis, not of one photo.
export function addSkip(skipped: SkippedPhotos, error: string): void {
  const space = errorClass(error) === 'space' ? parseSpace(error) : null;
  if (space) {
    const s = skipped.space;
    s.count += 1;
    s.need += space.need;
    s.free = space.free;
    if (!s.folder) s.folder = space.context;
    return;
  }
  if (skipped.other.count++ === 0) skipped.other.error = error;
}

// The lines that tell the photos left out: the full thumbnail cache's, then the others'.
export function skipLines(t: TFn, locale: Locale, skipped: SkippedPhotos): { kind: keyof SkippedPhotos; text: string }[] {
  const out: { kind: keyof SkippedPhotos; text: string }[] = [];
  const { space, other } = skipped;
  if (space.count > 0) {
    const reason = t('errors.space', { need: formatBytes(locale, space.need), free: formatBytes(locale, space.free) });
    const text = space.folder
      ? t('cull.scanSkippedSpace', { count: space.count, folder: space.folder, reason })
      : t('cull.scanSkipped', { count: space.count, reason });
    out.push({ kind: 'space', text });
  }
  if (other.count > 0) out.push({ kind: 'other', text: t('cull.scanSkipped', { count: other.count, reason: errorMessage(t, locale, other.error) }) });
  return out;
}
