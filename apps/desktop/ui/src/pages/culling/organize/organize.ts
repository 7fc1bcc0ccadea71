// What the organize menu acts on in a finished project, and how its runs' answers read:
// the kept, rejected and decided sets, NAS mirror paths, the marks plan by file type, the
// export result lines and the bookkeeping that lets trashed photos come back with their marks.
import { errorMessage, type TFn } from '../../../lib/errors';
import type { Locale } from '../../../i18n/i18n';
import type { Mark } from '../../../stores/projects';

export interface OrgPhoto {
  path: string;
  name: string;
  thumb: string;
  score: number;
  companions?: unknown;
}

export interface OrgDecision {
  state: Mark;
  manual?: boolean;
}

export type Decisions = ReadonlyMap<string, OrgDecision>;

export const companionsOf = (p: { companions?: unknown }): string[] =>
  Array.isArray(p.companions) ? (p.companions as unknown[]).filter((c): c is string => typeof c === 'string') : [];

export interface OrgSets<P extends OrgPhoto> {
  kept: P[];
  rejected: P[];
  userRejected: P[];
  decided: P[];
  withCompanions: P[];
}

export function organizeSets<P extends OrgPhoto>(photos: readonly P[], decisions: Decisions): OrgSets<P> {
  const sets: OrgSets<P> = { kept: [], rejected: [], userRejected: [], decided: [], withCompanions: [] };
  for (const p of photos) {
    const d = decisions.get(p.path);
    if (!d) continue;
    sets.decided.push(p);
    if (d.state === 'keep') {
      sets.kept.push(p);
      if (companionsOf(p).length > 0) sets.withCompanions.push(p);
    } else if (d.state === 'reject') {
      sets.rejected.push(p);
      if (d.manual) sets.userRejected.push(p);
    }
  }
  return sets;
}

// A file in the local mirror of a NAS share: ".../nas/<id>/<more of the path>".
export const onNas = (path: string) => /(?:^|\/)nas\/[^/]+\/./.test(path);

export type Carrier = 'jpeg' | 'none' | 'sidecar';

const EMBEDDED = new Set(['jpg', 'jpeg', 'jpe']);
const UNSUPPORTED = new Set(['heic', 'heif', 'png', 'webp', 'gif', 'bmp', 'avif', 'jxl']);

export function carrierOf(path: string): Carrier {
  const name = path.slice(path.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  const ext = dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
  if (EMBEDDED.has(ext)) return 'jpeg';
  if (UNSUPPORTED.has(ext)) return 'none';
  return 'sidecar';
}

export interface MarksPlan {
  embedded: number;
  sidecars: number;
  unsupported: number;
}

// Every file of the decided photos counts, companions included.
export function marksPlan(decided: readonly { path: string; companions?: unknown }[]): MarksPlan {
  const plan: MarksPlan = { embedded: 0, sidecars: 0, unsupported: 0 };
  for (const p of decided) {
    for (const file of [p.path, ...companionsOf(p)]) {
      const c = carrierOf(file);
      if (c === 'jpeg') plan.embedded += 1;
      else if (c === 'sidecar') plan.sidecars += 1;
      else plan.unsupported += 1;
    }
  }
  return plan;
}

export interface Failure {
  path: string;
  error: string;
}

export interface ExportResult {
  ok: number;
  bad: number;
  skipped: number;
  failed: Failure[];
  cancelled: boolean;
  dest: string;
  remote: boolean;
  error?: string;
}

const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const list = <T>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

export function readExport(answer: unknown, dest: string): ExportResult {
  const a = (answer ?? {}) as Record<string, unknown>;
  const failed = list<Failure>(a.failed);
  return {
    ok: count(a.copied),
    bad: failed.length,
    skipped: count(a.skipped),
    failed,
    cancelled: a.cancelled === true,
    dest: typeof a.dest === 'string' ? a.dest : dest,
    remote: a.remote === true,
  };
}

export const exportFailure = (kept: number, dest: string, error: string): ExportResult => ({ ok: 0, bad: kept, skipped: 0, failed: [], cancelled: false, dest, remote: false, error });

const fileName = (path: string) => path.slice(path.lastIndexOf('/') + 1);

// The first five failures by file name, then how many more.
export function failureLines(t: TFn, locale: Locale, failed: readonly Failure[]): string[] {
  const lines = failed.slice(0, 5).map((f) => `${fileName(f.path)}: ${errorMessage(t, locale, String(f.error))}`);
  if (failed.length > 5) lines.push(t('organize.exportFailedMore', { n: failed.length - 5 }));
  return lines;
}

export function exportHeadline(t: TFn, locale: Locale, r: ExportResult, kept: number): string {
  if (r.error !== undefined) return t('organize.exportFailed', { error: errorMessage(t, locale, r.error) });
  const parts = [
    r.cancelled ? t('organize.exportStopped', { count: r.ok, left: Math.max(0, kept - r.ok - r.skipped - r.bad) }) : t('organize.exported', { count: r.ok }),
  ];
  if (r.skipped > 0) parts.push(t('organize.exportedAlready', { n: r.skipped }));
  if (r.bad > 0) parts.push(t('organize.exportedFailed', { n: r.bad }));
  return parts.join(' · ');
}

export interface Trashed {
  path: string;
  at: string;
  nas?: string | null;
  from?: string | null;
}

export interface PutBackRecord {
  items: Trashed[];
  overrides: Record<string, Mark>;
}

export interface TrashOutcome {
  ok: number;
  bad: number;
  bins: string[];
  moved: string[];
  record: PutBackRecord | null;
  // The project's overrides once the moved photos' marks are gone.
  overrides: Record<string, Mark>;
}

export function trashOutcome(set: readonly string[], answer: unknown, overrides: Readonly<Record<string, Mark>>): TrashOutcome {
  const a = (answer ?? {}) as Record<string, unknown>;
  const failed = new Set(list<string>(a.failed));
  const moved = set.filter((p) => !failed.has(p));
  const next = { ...overrides };
  const removed: Record<string, Mark> = {};
  for (const p of moved) {
    if (p in next) {
      removed[p] = next[p]!;
      delete next[p];
    }
  }
  const undo = list<Trashed>(a.undo);
  return {
    ok: count(a.moved),
    bad: failed.size,
    bins: list<string>(a.network_bins),
    moved,
    record: undo.length > 0 ? { items: undo, overrides: removed } : null,
    overrides: next,
  };
}

// The marks of the photos that came back, merged into the project's current overrides.
export function restoredOverrides(record: PutBackRecord, restored: readonly string[], overrides: Readonly<Record<string, Mark>>): Record<string, Mark> {
  const next = { ...overrides };
  for (const p of restored) {
    const mark = record.overrides[p];
    if (mark) next[p] = mark;
  }
  return next;
}
