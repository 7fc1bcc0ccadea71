// The user's decisions on photos: marks (keep / review / reject), ratings (1 to 5 stars,
// always on a kept photo) and quarter turns, each change undoable. The workspace hands in
// what these operations read and change through a `MarkHost`; the keyboard, the tile dock,
// the inspector, the compare view and the viewer all call the same operations.
import { invoke } from '../../../bridge/bridge';
import { updateProject, type Mark, type Project } from '../../../stores/projects';
import { getSettings } from '../../../stores/settings';
import { labelTaste, type PrefsInfo } from '../../../stores/styles';
import type { Photo } from '../wall/photo';
import type { Selection } from '../wall/selection';
import { pushRecord, step, type Change, type UndoRecord, type UndoStacks } from './undo';

export type MarkState = Mark | null;
export type StatusFilter = 'all' | Mark | 'untouched' | string;

export interface MarkHost {
  project(): Project | undefined;
  phase(): string;
  // During an analysis: the photo was delivered; afterwards: it is one of the project's.
  present(path: string): boolean;
  // The state the user sees now: their own mark, else the analysis's suggestion.
  decision(path: string): Mark | undefined;
  stacks(): Readonly<UndoStacks>;
  setStacks?(stacks: UndoStacks): void;
  // One mark without a cap or one-per-group: the decisions map changes only this photo.
  singleMark?(path: string, state: Mark): void;
  tasteChanged?(): void;
  dockHint?(): void;
  photo?(path: string): Photo | undefined;
  // The answer of a turn: the list takes its thumb, size and rotation, large previews go.
  rotated?(photo: Photo): void;
  // Moving after a mark.
  selection?(): Selection;
  select?(next: Selection): void;
  nav?(): readonly string[];
  statusFilter?(): StatusFilter;
  // Of these photos, the ones the user cannot see now: an undo or redo that changes one of
  // them says so, since the user would not see it happen.
  outOfSight?(paths: readonly string[]): string[];
  // An undo or redo applied: its record, and the photos it changed out of sight (a move to the
  // Trash has none and is always told).
  tell?(way: 'undo' | 'redo', record: UndoRecord, unseen: readonly string[]): void;
}

export interface MarkItem {
  path: string;
  state: MarkState;
}

export interface StarItem {
  path: string;
  n: number | null;
}

const fresh = (host: MarkHost): Project | undefined => host.project();

function learnLabels(project: Project, items: readonly MarkItem[]): void {
  if (!getSettings().learn || project.learn === false) return;
  for (const { path, state } of items) {
    const label = state === 'keep' ? true : state === 'reject' ? false : null;
    const style = project.style ?? null;
    invoke<PrefsInfo>('record_label', { path, label, style }).then(
      (info) => {
        if (info && typeof info === 'object' && typeof info.keeps === 'number') labelTaste.set({ style, info });
      },
      () => {},
    );
  }
}

const starChanges = (stars: Record<string, number>, items: readonly StarItem[]): Change<number>[] =>
  items.map(({ path, n }) => ({ path, ...(stars[path] !== undefined ? { prev: stars[path] } : {}), ...(n !== null ? { next: n } : {}) }));

function applyStars(stars: Record<string, number>, items: readonly StarItem[]): Record<string, number> {
  const next = { ...stars };
  for (const { path, n } of items) {
    if (n === null) delete next[path];
    else next[path] = n;
  }
  return next;
}

export interface MarkOps {
  mark(items: readonly MarkItem[], fromHistory?: boolean, extraStars?: readonly StarItem[]): boolean;
  rate(items: readonly StarItem[], fromHistory?: boolean): boolean;
  rotate(path: string, dir: 1 | -1, fromHistory?: boolean): Promise<boolean>;
  undo(): boolean;
  redo(): boolean;
  // Photos moved to the Trash and not put back: the next undo says how to get them back and
  // undoes nothing else.
  trashed(count: number, bins: readonly string[]): void;
  targets(): string[];
  markAndMove(paths: readonly string[], state: MarkState, advance?: boolean): void;
  // A digit key: rate every target n, or clear when every target already has exactly n.
  rateTargets(n: number): void;
  // A tile's dock button: the multi-selection when the tile is in it, else the tile alone,
  // where a second press of the user's own mark clears it.
  dockMark(path: string, state: Mark): void;
  // The compare view's buttons and hovered keys: no move, a second press clears.
  markInPlace(path: string, state: Mark): void;
  // The inspector's and viewer's stars: pressing the current value clears.
  rateOne(path: string, n: number): void;
}

export function createMarkOps(host: MarkHost): MarkOps {
  // The host may keep its stacks immutable: change a copy and hand it back.
  const withStacks = <T>(change: (s: UndoStacks) => T): T => {
    const now = host.stacks();
    const s = { undo: [...now.undo], redo: [...now.redo] };
    const out = change(s);
    host.setStacks?.(s);
    return out;
  };
  const record = (r: UndoRecord) => withStacks((s) => pushRecord(s, r));

  function mark(items: readonly MarkItem[], fromHistory = false, extraStars: readonly StarItem[] = []): boolean {
    const project = fresh(host);
    if (!project) return false;
    const kept = items.filter((i) => host.present(i.path));
    if (kept.length === 0) return false;
    const before = project.overrides ?? {};
    const overrides = { ...before };
    for (const { path, state } of kept) {
      if (state) overrides[path] = state;
      else delete overrides[path];
    }
    const rec: UndoRecord = {
      kind: 'mark',
      items: kept.map(({ path, state }) => ({ path, ...(before[path] ? { prev: before[path] } : {}), ...(state ? { next: state } : {}) })),
    };
    const stars = project.stars ?? {};
    const starItems: StarItem[] = extraStars.filter((s) => host.present(s.path));
    if (!fromHistory) {
      for (const { path, state } of kept) {
        if (state !== 'keep' && stars[path] !== undefined && !starItems.some((s) => s.path === path)) starItems.push({ path, n: null });
      }
    }
    const patch: Partial<Project> = { overrides };
    if (starItems.length > 0) {
      rec.stars = starChanges(stars, starItems);
      patch.stars = applyStars(stars, starItems);
    }
    const withState = kept.filter((i) => i.state);
    if (kept.length === 1 && withState.length === 1 && host.phase() !== 'scanning' && project.keepCap === undefined && !project.onePerGroup) {
      host.singleMark?.(withState[0]!.path, withState[0]!.state!);
    }
    updateProject(project.id, patch);
    learnLabels(project, kept);
    host.tasteChanged?.();
    if (!fromHistory) {
      record(rec);
      host.dockHint?.();
    }
    return true;
  }

  function rate(items: readonly StarItem[], fromHistory = false): boolean {
    const project = fresh(host);
    if (!project) return false;
    const stars = project.stars ?? {};
    const kept = items.filter((i) => host.present(i.path) && (stars[i.path] ?? null) !== i.n);
    if (kept.length === 0) return false;
    if (!fromHistory) {
      const toKeep = kept.filter((i) => i.n !== null && host.decision(i.path) !== 'keep');
      if (toKeep.length > 0) return mark(toKeep.map((i) => ({ path: i.path, state: 'keep' })), false, kept);
    }
    updateProject(project.id, { stars: applyStars(stars, kept) });
    host.tasteChanged?.();
    if (!fromHistory) record({ kind: 'stars', items: starChanges(stars, kept) });
    return true;
  }

  // Turns go out one after another, each from the angle the one before it left. A turn is
  // on the undo stack from the moment it is asked for: an undo pressed while the back end
  // still works on it turns this photo back, rather than undoing the change before it.
  let turns: Promise<unknown> = Promise.resolve();
  // The turns still on their way, by their record: the turn back of one waits for its answer
  // and is not sent when the turn failed, since the photo never moved.
  const onTheirWay = new Map<UndoRecord, Promise<boolean>>();

  async function turn(path: string, dir: 1 | -1): Promise<boolean> {
    const photo = host.photo?.(path);
    if (!photo) return false;
    const now = typeof photo.rotation === 'number' ? photo.rotation : 0;
    const deg = (((now + 90 * dir) % 360) + 360) % 360;
    let answer: Photo;
    try {
      answer = await invoke<Photo>('set_rotation', { path, deg });
    } catch {
      return false;
    }
    host.rotated?.({ ...photo, thumb: answer.thumb, width: answer.width, height: answer.height, rotation: answer.rotation });
    return true;
  }

  async function rotate(path: string, dir: 1 | -1, fromHistory = false, after?: Promise<boolean>): Promise<boolean> {
    if (!host.photo?.(path)) return false;
    const rec: UndoRecord | null = fromHistory ? null : { kind: 'rotate', path, dir };
    const before = { undo: [...host.stacks().undo], redo: [...host.stacks().redo] };
    if (rec) record(rec);
    const done = turns.then(async () => ((after && !(await after)) ? false : turn(path, dir)));
    turns = done.catch(() => {});
    const ok = done.catch(() => false);
    if (rec) onTheirWay.set(rec, ok);
    const landed = await ok;
    if (rec) onTheirWay.delete(rec);
    if (!landed && rec) {
      withStacks((s) => {
        for (const list of [s.undo, s.redo]) {
          const at = list.indexOf(rec);
          if (at >= 0) list.splice(at, 1);
        }
        // Nothing else changed the stacks meanwhile (an undo of this turn at most): they go
        // back as they were, the redo this turn's record cleared included.
        const untouched = s.redo.length === 0 && s.undo.every((r, i) => r === before.undo[before.undo.length - s.undo.length + i]);
        if (untouched) {
          s.undo = before.undo;
          s.redo = before.redo;
        }
      });
    }
    return landed;
  }

  function apply(r: UndoRecord, way: 'undo' | 'redo'): boolean {
    if (r.kind === 'trash') {
      host.tell?.(way, r, []);
      return true;
    }
    // Looked at before the change: a mark can take a photo out of a filtered view.
    const paths = r.kind === 'rotate' ? [r.path] : [...new Set([...r.items, ...(r.kind === 'mark' ? (r.stars ?? []) : [])].map((c) => c.path))];
    const unseen = host.outOfSight?.(paths.filter((p) => host.present(p))) ?? [];
    const applied = change(r, way);
    if (applied && unseen.length > 0) host.tell?.(way, r, unseen);
    return applied;
  }

  function change(r: Exclude<UndoRecord, { kind: 'trash' }>, way: 'undo' | 'redo'): boolean {
    const pick = <T>(c: Change<T>) => (way === 'undo' ? c.prev : c.next) ?? null;
    switch (r.kind) {
      case 'mark':
        return mark(
          r.items.map((c) => ({ path: c.path, state: pick(c) })),
          true,
          (r.stars ?? []).map((c) => ({ path: c.path, n: pick(c) })),
        );
      case 'stars':
        return rate(r.items.map((c) => ({ path: c.path, n: pick(c) })), true);
      case 'rotate':
        // The turn is asked for at once; a photo that is gone does not count.
        if (!host.photo?.(r.path)) return false;
        void rotate(r.path, way === 'undo' ? (r.dir === 1 ? -1 : 1) : r.dir, true, way === 'undo' ? onTheirWay.get(r) : undefined);
        return true;
    }
  }

  function targets(): string[] {
    const sel = host.selection?.();
    const nav = host.nav?.() ?? [];
    if (!sel) return [];
    if (sel.multi.size >= 2) return nav.filter((p) => sel.multi.has(p));
    return sel.selected !== null && nav.includes(sel.selected) ? [sel.selected] : [];
  }

  function markAndMove(paths: readonly string[], state: MarkState, advance = true): void {
    if (paths.length === 0) return;
    const nav = [...(host.nav?.() ?? [])];
    if (!mark(paths.map((path) => ({ path, state })))) return;
    const filter = host.statusFilter?.() ?? 'all';
    if (!host.select) return;
    if (state && filter !== 'all' && filter !== state) {
      const marked = new Set(paths);
      const at = paths.map((p) => nav.indexOf(p)).filter((i) => i >= 0);
      if (at.length === 0) return;
      const lastAt = Math.max(...at);
      const firstAt = Math.min(...at);
      let next: string | undefined = nav.slice(lastAt + 1).find((p) => !marked.has(p));
      next ??= nav.slice(0, firstAt).reverse().find((p) => !marked.has(p));
      host.select({ selected: next ?? null, multi: new Set(), anchor: next ?? null });
      return;
    }
    if (advance && state && paths.length === 1 && getSettings().autoAdvance) {
      const i = nav.indexOf(paths[0]!);
      const next = i >= 0 ? nav[i + 1] : undefined;
      if (next !== undefined) host.select({ selected: next, multi: new Set(), anchor: next });
    }
  }

  function rateTargets(n: number): void {
    const paths = targets();
    if (paths.length === 0) return;
    if (n === 0) {
      rate(paths.map((path) => ({ path, n: null })));
      return;
    }
    const stars = fresh(host)?.stars ?? {};
    const clear = paths.every((p) => stars[p] === n);
    rate(paths.map((path) => ({ path, n: clear ? null : n })));
  }

  const toggled = (path: string, state: Mark): MarkState => (fresh(host)?.overrides?.[path] === state ? null : state);

  function dockMark(path: string, state: Mark): void {
    if (host.selection?.().multi.has(path)) markAndMove(targets(), state);
    else markAndMove([path], toggled(path, state));
  }

  function rateOne(path: string, n: number): void {
    rate([{ path, n: fresh(host)?.stars?.[path] === n ? null : n }]);
  }

  return {
    mark,
    rate,
    dockMark,
    markInPlace: (path, state) => void mark([{ path, state: toggled(path, state) }]),
    rateOne,
    rotate,
    undo: () => withStacks((s) => step(s, 'undo', apply)),
    redo: () => withStacks((s) => step(s, 'redo', apply)),
    trashed: (count, bins) => {
      if (count > 0) record({ kind: 'trash', count, bins: [...bins] });
    },
    targets,
    markAndMove,
    rateTargets,
  };
}
