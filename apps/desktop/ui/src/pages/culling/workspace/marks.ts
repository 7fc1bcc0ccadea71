// The mark, star and turn operations over the workspace's state: one set for the page, used
// by the keys, the tile dock, the inspector, the compare view and the viewer alike.
import { inBin, projectsStore } from '../../../stores/projects';
import { createMarkOps, type MarkOps } from '../keys/marks';
import type { UndoRecord } from '../keys/undo';
import type { Photo } from '../wall/photo';
import { activeProject, currentDecisions, expectSingleMark } from './flow';
import { shownNow } from './shown';
import { live, noteTasteChange, patchWorkspace, workspaceStore } from './state';

const get = () => workspaceStore.get();

function photoOf(path: string): Photo | undefined {
  const s = get();
  if (s.phase === 'scanning') return live.arrived.get(path);
  return s.photos.find((p) => p.path === path);
}

export const markOps: MarkOps = createMarkOps({
  project: () => {
    const p = activeProject() ?? undefined;
    return p && !inBin(p) && projectsStore.get().activeId === p.id ? p : undefined;
  },
  phase: () => get().phase,
  present: (path) => !!photoOf(path),
  decision: (path) => currentDecisions().get(path)?.state,
  stacks: () => ({ undo: get().undo as UndoRecord[], redo: get().redo as UndoRecord[] }),
  setStacks: (s) => patchWorkspace({ undo: s.undo, redo: s.redo }),
  singleMark: (path, state) => expectSingleMark(path, state),
  tasteChanged: noteTasteChange,
  photo: photoOf,
  rotated: (photo) => {
    const s = get();
    if (s.phase === 'scanning') {
      live.arrived.set(photo.path, photo);
      workspaceStore.update((x) => ({ ...x, tick: x.tick + 1 }));
    } else {
      patchWorkspace({ photos: s.photos.map((p) => (p.path === photo.path ? photo : p)) });
    }
  },
  selection: () => get().selection,
  select: (next) => patchWorkspace({ selection: next }),
  nav: () => shownNow().nav,
  statusFilter: () => get().filters.status,
});
