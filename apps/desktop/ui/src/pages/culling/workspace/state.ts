// The cull workspace's state: what the open project's views read and the small set of
// operations they change it with.
//
// Hosted views (the wall, single and compare views, the inspector, the filters, the keys,
// the viewer, the organize menu) read it with `useWorkspace(select)` and never keep their own
// copy of the photos, decisions or selection:
//
//   phase        "idle" | "probing" | "ready" | "loading" | "scanning" | "done"
//   project      the active project (null on the home screen)
//   files        the probe's files in probe order; `photos` the analysed list ("done")
//   decisions    `currentDecisions()` answers the map of the current phase (live during
//                "scanning", from decide_photos in "done")
//   selection    {selected, multi, anchor}; change it with `setSelection` / `selectPath`
//   filters      {status, scene, person, star, pair}; `setFilters(patch)`
//   scroll       the wall's offset, `setScroll` (in `live`, not in the view state)
//   undo, redo   stacks of opaque steps owned by the marks module; `setStacks`
//   layout       "justified" | "grid" | "single" | "compare" (`setLayout`, kept in web storage)
//   viewer, help the photo viewer's photo (`openViewer`, `viewerClosing`, `closeViewer`) and the
//                key sheet
//
// The mark, star and turn operations over this state are `markOps` (marks.ts); the list
// shown and the navigation list are `useShownList()` (shown.ts).
//
// During an analysis the photos that arrive, their stages and the live decisions are held
// in the mutable maps of `live`, outside the view state: events come in bursts of hundreds
// and must not cost a copy each. Views re-read them when `tick` changes (at most once per
// animation frame).
import type { ShareWait } from '../../../lib/shareWait';
import { readLayout, writeKey, type Layout } from '../../../stores/storage';
import { createStore, useStore } from '../../../stores/store';
import { useSyncExternalStore } from 'react';
import type { Mark, Project } from '../../../stores/projects';
import type { Unlisted } from '../../../lib/errors';
import type { StageEntry } from '../wall/PhotoTile';
import type { Photo } from '../wall/photo';
import { NO_SELECTION, type Selection } from '../wall/selection';
import { NO_FILTERS, type Filters, type StatusFilter } from '../filters/filters';

export type Phase = 'idle' | 'probing' | 'ready' | 'loading' | 'scanning' | 'done';
export type { Layout };
export const LAYOUTS: readonly Layout[] = ['justified', 'grid', 'single', 'compare'];

export interface ProbeFile {
  path: string;
  width: number;
  height: number;
  cached: boolean;
}

export interface Reason {
  k: string;
  p?: Record<string, string | number | null>;
}

export interface Decision {
  state: Mark;
  manual: boolean;
  reasons: Reason[];
}

export type { Filters, StatusFilter };
export { NO_FILTERS };

// What the page remembers of a project while another one is shown.
export interface ViewMemo {
  filters: Filters;
  selected: string | null;
  scroll: number;
  undo: readonly unknown[];
  redo: readonly unknown[];
}

export interface RunningScan {
  id: string;
  name: string;
  folders: string[];
  files: ProbeFile[];
}

export interface Progress {
  done: number;
  total: number;
}

export interface NasProgress {
  share: string;
  done: number;
  total: number;
  bytes_total: number;
}

// The photos an analysis left out: those that found no room in the thumbnail cache (how many,
// the bytes they needed together, the free bytes last told and the cache's folder) apart from
// those left out for any other reason (how many, and the first reason).
export interface SkippedPhotos {
  space: { count: number; need: number; free: number; folder: string };
  other: { count: number; error: string };
}

export const noSkips = (): SkippedPhotos => ({ space: { count: 0, need: 0, free: 0, folder: '' }, other: { count: 0, error: '' } });

export interface WorkspaceState {
  phase: Phase;
  project: Project | null;
  files: ProbeFile[];
  bytes: number;
  uncached: number;
  photos: Photo[];
  progress: Progress;
  error: string | null;
  running: RunningScan | null;
  attached: boolean;
  // Raised once per animation frame while the live maps changed.
  tick: number;
  decisions: ReadonlyMap<string, Decision>;
  offline: { names: string; error: string } | null;
  // The project's folders that could not be read, each once, with why.
  unlisted: readonly Unlisted[];
  // The probe's wait for a share that is slow to answer, once told.
  shareWait: ShareWait | null;
  // The photos the last full analysis of this project left out.
  skipped: SkippedPhotos | null;
  nasNames: string;
  backgroundDone: { id: string; name: string } | null;
  busy: { id: string; name: string } | null;
  waiting: boolean;
  autostart: boolean;
  reveal: boolean;
  tasteChanges: number;
  lastStage: { path: string; stage: string } | null;
  startTime: number;
  // Seconds of a first analysis of the uncached files; null until known.
  estimate: number | null;
  // Small previews of the ready screen's collage, by path (the files themselves until known).
  // The collage's thumbnails by photo: null once the back end has none for it; a photo
  // not yet answered for is not shown, so nothing outside the file scope is asked for.
  readyThumbs: Record<string, string | null>;
  selection: Selection;
  filters: Filters;
  // The selection and scroll to put back once photos show after a return to the project.
  restore: { selected: string | null; scroll: number } | null;
  undo: readonly unknown[];
  redo: readonly unknown[];
  layout: Layout;
  nasProgress: NasProgress | null;
  mediaProgress: Progress | null;
  peopleProgress: Progress | null;
  retry: number;
  // The photo viewer's photo, the tile rectangle it opened from, the number of its opening and
  // whether its close has begun (it shrinks back onto its tile meanwhile).
  viewer: { path: string; from: DOMRect | null; opened: number; closing?: boolean } | null;
  help: boolean;
}

// The projects whose folders were last read from a share that has not answered (by id, the
// share's mount point), kept past the workspace's move to another view: the card of such a
// project does not claim it has no photos.
export const unansweredShares = createStore<ReadonlyMap<string, string>>(new Map());

export function noteUnanswered(id: string, share: string | null): void {
  const now = unansweredShares.get();
  if ((now.get(id) ?? null) === share) return;
  const next = new Map(now);
  if (share) next.set(id, share);
  else next.delete(id);
  unansweredShares.set(next);
}

export const INITIAL: WorkspaceState = {
  phase: 'idle',
  project: null,
  files: [],
  bytes: 0,
  uncached: 0,
  photos: [],
  progress: { done: 0, total: 0 },
  error: null,
  running: null,
  attached: false,
  tick: 0,
  decisions: new Map(),
  offline: null,
  unlisted: [],
  shareWait: null,
  skipped: null,
  nasNames: '',
  backgroundDone: null,
  busy: null,
  waiting: false,
  autostart: false,
  reveal: false,
  tasteChanges: 0,
  lastStage: null,
  startTime: 0,
  estimate: null,
  readyThumbs: {},
  selection: NO_SELECTION,
  filters: NO_FILTERS,
  restore: null,
  undo: [],
  redo: [],
  layout: 'justified',
  nasProgress: null,
  mediaProgress: null,
  peopleProgress: null,
  retry: 0,
  viewer: null,
  help: false,
};

export const workspaceStore = createStore<WorkspaceState>({ ...INITIAL, layout: readLayout() });

export const patchWorkspace = (p: Partial<WorkspaceState>) => workspaceStore.update((s) => ({ ...s, ...p }));

// The mutable maps of the running analysis (see the top of this file).
export const live = {
  arrived: new Map<string, Photo>(),
  stages: new Map<string, StageEntry & { width?: number; height?: number }>(),
  decisions: new Map<string, Decision>(),
  overridesAtStart: {} as Record<string, Mark>,
  scroll: 0,
};

// Selects a slice of the state; the view renders again only when the slice changes
// (compared with Object.is, so select a field or a memoised value, not a fresh object).
export function useWorkspace<T>(select: (s: WorkspaceState) => T): T {
  const get = () => select(workspaceStore.get());
  return useSyncExternalStore(workspaceStore.subscribe, get, get);
}

export const useWorkspaceState = () => useStore(workspaceStore);

// --- operations for hosted views ---------------------------------------------------------

export function setSelection(selection: Selection): void {
  patchWorkspace({ selection });
}

export function selectPath(path: string | null): void {
  patchWorkspace({ selection: { selected: path, multi: new Set(), anchor: path } });
}

export function setFilters(patch: Partial<Filters>): void {
  workspaceStore.update((s) => ({ ...s, filters: { ...s.filters, ...patch } }));
}

// The wall's scroll offset, kept for the return to the project. Outside the view state: it
// changes every frame while scrolling and no view draws from it.
export function setScroll(scroll: number): void {
  live.scroll = scroll;
}

export function setStacks(undo: readonly unknown[], redo: readonly unknown[]): void {
  patchWorkspace({ undo, redo });
}

export function setLayout(layout: Layout): void {
  writeKey('zl.layout', layout);
  patchWorkspace({ layout });
}

// The layout in use: single and compare need the analysed photos.
export function shownLayout(s: Pick<WorkspaceState, 'phase' | 'layout'>): Layout {
  if (s.phase !== 'done' && (s.layout === 'single' || s.layout === 'compare')) return 'justified';
  return s.layout;
}

// Raised by every mark or star change (undo and redo included): the "Re-rank with new
// taste" button shows once the taste may have moved.
export function noteTasteChange(): void {
  workspaceStore.update((s) => ({ ...s, tasteChanges: s.tasteChanges + 1 }));
}

export function retryProject(): void {
  workspaceStore.update((s) => ({ ...s, retry: s.retry + 1 }));
}

let openings = 0;
export const nextOpening = () => ++openings;

export function openViewer(path: string): void {
  const tile = document.getElementById(`t-${path}`);
  patchWorkspace({ viewer: { path, from: tile?.getBoundingClientRect() ?? null, opened: nextOpening() }, selection: { selected: path, multi: new Set(), anchor: path } });
}

// The viewer's close has begun: while it shrinks back onto its tile the keys are the
// workspace's again (a space opens the viewer anew, a mark marks the selection), as once it
// has gone.
export const viewerClosing = () => workspaceStore.update((s) => (s.viewer ? { ...s, viewer: { ...s.viewer, closing: true } } : s));

// Ends the viewer of that opening; one opened since stays.
export const closeViewer = (opened: number) => workspaceStore.update((s) => (s.viewer?.opened === opened ? { ...s, viewer: null } : s));

// Whether the viewer takes the keys: open, and not on its way out.
export const viewerTakesKeys = (s: Pick<WorkspaceState, 'viewer'>) => s.viewer !== null && !s.viewer.closing;

export const setHelp = (help: boolean) => patchWorkspace({ help });

export function clearError(): void {
  patchWorkspace({ error: null });
}

export function clearSkipped(kind: keyof SkippedPhotos): void {
  const skipped = workspaceStore.get().skipped;
  if (!skipped) return;
  const rest: SkippedPhotos = { ...skipped, [kind]: noSkips()[kind] };
  patchWorkspace({ skipped: rest.space.count + rest.other.count > 0 ? rest : null });
}

// The workspace's line of one folder that cannot be read; the project's card still tells it.
export function clearUnlisted(path: string): void {
  patchWorkspace({ unlisted: workspaceStore.get().unlisted.filter((u) => u.path !== path) });
}
