// The mark, star and turn operations over the workspace's state: one set for the page, used
// by the keys, the tile dock, the inspector, the compare view and the viewer alike.
import { inBin, projectsStore } from '../../../stores/projects';
import { countDockHintMark } from '../filters/DockHint';
import { createMarkOps, type MarkOps } from '../keys/marks';
import type { UndoRecord } from '../keys/undo';
import { dropPreview } from '../viewer/previewCache';
import type { Photo } from '../wall/photo';
import { activeProject, currentDecisions, expectSingleMark } from './flow';
import { tellHistory } from './history';
import { shownNow } from './shown';
import { live, noteTasteChange, patchWorkspace, workspaceStore } from './state';

const get = () => workspaceStore.get();

// The analysed photos by path, built once per list: a mark of a large selection asks for
// every one of its photos.
const byPath = new WeakMap<readonly Photo[], Map<string, Photo>>();

function photoOf(path: string): Photo | undefined {
  const s = get();
  if (s.phase === 'scanning') return live.arrived.get(path);
  let map = byPath.get(s.photos);
  if (!map) byPath.set(s.photos, (map = new Map(s.photos.map((p) => [p.path, p]))));
  return map.get(path);
}

// Whether the user sees the photo now: the viewer's photo while it is open, else a tile, the
// single photo, a compare cell or a filmstrip cell of it whose middle is on screen and not
// covered.
function inSight(path: string): boolean {
  const viewer = get().viewer;
  if (viewer) return viewer.path === path;
  const shown = [document.getElementById(`t-${path}`), ...[...document.querySelectorAll<HTMLElement>('[data-path]')].filter((el) => el.dataset.path === path)];
  return shown.some((el) => {
    if (!el) return false;
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    if (r.width === 0 || r.height === 0 || x < 0 || y < 0 || x >= window.innerWidth || y >= window.innerHeight) return false;
    const hit = document.elementFromPoint(x, y);
    return hit !== null && el.contains(hit);
  });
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
  dockHint: countDockHintMark,
  photo: photoOf,
  rotated: (photo) => {
    // The large previews were made the old way round.
    dropPreview(photo.path);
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
  outOfSight: (paths) => paths.filter((p) => !inSight(p)),
  tell: (way, record, unseen) => tellHistory(way, record, unseen, (p) => photoOf(p)?.name),
});
