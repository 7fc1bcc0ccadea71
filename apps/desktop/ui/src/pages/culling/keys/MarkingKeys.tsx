// The workspace's side of marking: the one `markOps` every view marks, rates and turns
// photos with (the keys, the inspector, the tile dock, the compare view, the viewer), the
// workspace keys and the undo slot while the workspace is shown, and the shortcut sheet.
import { useEffect, useRef } from 'react';
import { projectsStore } from '../../../stores/projects';
import { settingsStore } from '../../../stores/settings';
import { readKey, writeKey } from '../../../stores/storage';
import { createStore, useStore } from '../../../stores/store';
import { dropPreview } from '../viewer/previewCache';
import type { Photo } from '../wall/photo';
import { useWorkspaceFrame } from '../workspace/frame';
import { currentDecisions, expectSingleMark } from '../workspace/flow';
import { hosted } from '../workspace/hosted';
import { useShownList } from '../workspace/shown';
import { live, noteTasteChange, patchWorkspace, setSelection, setStacks, useWorkspace, workspaceStore } from '../workspace/state';
import { createMarkOps } from './marks';
import { ShortcutHelp } from './ShortcutHelp';
import { registerUndo, type UndoRecord } from './undo';
import { handleWorkspaceKey } from './workspaceKeys';

// The photos of the analysed list by path, built once per list.
const byPath = new WeakMap<readonly Photo[], Map<string, Photo>>();
function photoOf(path: string): Photo | undefined {
  const s = workspaceStore.get();
  if (s.phase === 'scanning') return live.arrived.get(path);
  let map = byPath.get(s.photos);
  if (!map) byPath.set(s.photos, (map = new Map(s.photos.map((p) => [p.path, p]))));
  return map.get(path);
}

// The navigation list as the wall shows it now (kept by the mounted MarkingKeys).
let navList: readonly string[] = [];

const DOCK_HINT = 'zl.hint.dock';
const DOCK_HINT_MARKS = 4;

export const keyHelpStore = createStore(false);
// The viewer, once hosted, opens from here (Space) and says whether it is open: the
// workspace keys stand aside while it is, it has keys of its own.
export const viewerSlot: { open: ((path: string) => void) | null; isOpen: () => boolean } = { open: null, isOpen: () => false };

export const markOps = createMarkOps({
  project: () => {
    const id = workspaceStore.get().project?.id;
    return id === undefined ? undefined : projectsStore.get().projects.find((p) => p.id === id);
  },
  phase: () => workspaceStore.get().phase,
  present: (path) => photoOf(path) !== undefined,
  decision: (path) => currentDecisions().get(path)?.state,
  stacks: () => {
    const s = workspaceStore.get();
    return { undo: s.undo as UndoRecord[], redo: s.redo as UndoRecord[] };
  },
  setStacks: (s) => setStacks(s.undo, s.redo),
  singleMark: expectSingleMark,
  tasteChanged: noteTasteChange,
  // The keep / reject dock hint stays until a few marks were made (99: dismissed).
  dockHint: () => {
    const n = Number(readKey(DOCK_HINT)) || 0;
    if (n < DOCK_HINT_MARKS) writeKey(DOCK_HINT, String(n + 1));
  },
  photo: photoOf,
  rotated: (photo) => {
    dropPreview(photo.path);
    const s = workspaceStore.get();
    if (live.arrived.has(photo.path)) live.arrived.set(photo.path, { ...live.arrived.get(photo.path)!, ...photo });
    if (s.photos.some((p) => p.path === photo.path)) patchWorkspace({ photos: s.photos.map((p) => (p.path === photo.path ? { ...p, ...photo } : p)) });
  },
  selection: () => workspaceStore.get().selection,
  select: setSelection,
  nav: () => navList,
  statusFilter: () => workspaceStore.get().filters.status,
});

// The toolbar's or the home's search box, when one is shown.
const searchField = () => document.querySelector<HTMLInputElement>('[data-testid=search-field]');

export function MarkingKeys() {
  const { active, wall } = useWorkspaceFrame();
  const phase = useWorkspace((s) => s.phase);
  const projectId = useWorkspace((s) => s.project?.id ?? null);
  const { nav } = useShownList();
  const help = useStore(keyHelpStore);
  navList = nav;
  const wallRef = useRef(wall);
  wallRef.current = wall;

  const working = active && (phase === 'scanning' || phase === 'done');
  useEffect(() => {
    if (!working) return;
    return registerUndo({ undo: () => void markOps.undo(), redo: () => void markOps.redo() });
  }, [working]);

  // A new project starts with the sheet closed.
  useEffect(() => keyHelpStore.set(false), [projectId]);

  useEffect(() => {
    const handler = (e: KeyboardEvent) => {
      const s = workspaceStore.get();
      return handleWorkspaceKey(e, {
        active,
        hasProject: s.project !== null,
        phase: s.phase,
        layout: s.layout,
        viewerOpen: viewerSlot.isOpen(),
        selection: s.selection,
        nav: navList,
        wall: wallRef.current.current,
        ops: markOps,
        select: setSelection,
        openViewer: viewerSlot.open ?? undefined,
        helpOpen: keyHelpStore.get(),
        setHelp: (open) => keyHelpStore.set(open),
        focusSearch: searchField() ? () => searchField()?.focus() : undefined,
        keymap: settingsStore.get().keymap,
      });
    };
    hosted.keys.push(handler);
    return () => {
      const i = hosted.keys.indexOf(handler);
      if (i >= 0) hosted.keys.splice(i, 1);
    };
  }, [active]);

  return help && working ? <ShortcutHelp onClose={() => keyHelpStore.set(false)} /> : null;
}

hosted.overlays.push(MarkingKeys);
