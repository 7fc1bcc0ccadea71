// The mark, star and turn operations over the open project, for every view of the workspace
// that marks (the inspector, and any other that wants the same operations): one host that
// reads the workspace's state, so every caller shares the project's undo stacks.
import { createMarkOps, type MarkHost, type MarkOps } from '../keys/marks';
import type { UndoStacks } from '../keys/undo';
import { readSort } from '../wall/photo';
import { activeProject, currentDecisions, expectSingleMark } from './flow';
import { shownList } from './shown';
import { live, noteTasteChange, setSelection, setStacks, workspaceStore } from './state';

const get = () => workspaceStore.get();

let presentCache: { photos: unknown; paths: Set<string> } | null = null;
function analysed(path: string): boolean {
  const { photos } = get();
  if (presentCache?.photos !== photos) presentCache = { photos, paths: new Set(photos.map((p) => p.path)) };
  return presentCache.paths.has(path);
}

// The navigation list as the views show it now.
function nav(): string[] {
  const s = get();
  return shownList({
    phase: s.phase,
    photos: s.photos,
    files: s.files,
    arrived: live.arrived,
    decisions: currentDecisions(),
    filters: s.filters,
    selected: s.selection.selected,
    project: s.project,
    sort: readSort(s.project?.sort),
  }).nav;
}

export const workspaceMarkHost: MarkHost = {
  project: () => activeProject() ?? undefined,
  phase: () => get().phase,
  present: (path) => (get().phase === 'scanning' ? live.arrived.has(path) : analysed(path)),
  decision: (path) => currentDecisions().get(path)?.state,
  stacks: () => ({ undo: get().undo, redo: get().redo }) as UndoStacks,
  setStacks: (s) => setStacks(s.undo, s.redo),
  singleMark: expectSingleMark,
  tasteChanged: noteTasteChange,
  photo: (path) => (get().phase === 'scanning' ? live.arrived.get(path) : get().photos.find((p) => p.path === path)),
  selection: () => get().selection,
  select: setSelection,
  nav,
  statusFilter: () => get().filters.status,
};

export const workspaceMarks: MarkOps = createMarkOps(workspaceMarkHost);
