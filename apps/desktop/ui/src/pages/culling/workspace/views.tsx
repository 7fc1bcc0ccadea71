// The views of the workspace, each given what it needs from the workspace's state: the single
// and compare layouts, the filter panel with the scene gallery, the inspector, the key bar,
// the organize menu, the photo viewer, the shortcut sheet and the keys.
import { useEffect, useMemo, type ComponentType } from 'react';
import { openDialogs } from '../../../components/Modal';
import { useT } from '../../../i18n/i18n';
import { getSettings, settingsStore } from '../../../stores/settings';
import { useStore } from '../../../stores/store';
import { WorkspaceFilterPanel } from '../filters/WorkspaceFilters';
import { DockHint, dockHintDue, dockHintStore } from '../filters/DockHint';
import { KeyBar } from '../filters/KeyBar';
import { panelStore, setGallery } from '../filters/panelState';
import { SceneGallery } from '../filters/SceneGallery';
import { useSceneTexts, useSceneTextSource } from '../filters/sceneTexts';
import { WorkspaceInspector } from '../inspector/WorkspaceInspector';
import { labels, markingActionOfKey, actionOfKey } from '../keys/keymap';
import { ShortcutHelp } from '../keys/ShortcutHelp';
import { registerUndo } from '../keys/undo';
import { handleWorkspaceKey } from '../keys/workspaceKeys';
import { focusSearch, shownSearchField } from '../organize/searchState';
import { OrganizeMenu } from '../organize/OrganizeMenu';
import { PhotoViewer } from '../viewer/PhotoViewer';
import { CompareView } from '../views/CompareView';
import { SelectionUpkeep } from '../views/SelectionUpkeep';
import { SingleView } from '../views/SingleView';
import type { Photo } from '../wall/photo';
import type { SelectHow } from '../wall/PhotoTile';
import { selectByPointer } from '../wall/selection';
import { useWorkspaceFrame } from './frame';
import type { HostedViews, KeyHandler } from './hosted';
import { HistoryNotice } from './history';
import { markOps } from './marks';
import { shownNow, useShownList } from './shown';
import { closeViewer, nextOpening, openViewer, retryProject, setFilters, setHelp, setSelection, shownLayout, useWorkspace, viewerClosing, viewerTakesKeys, workspaceStore } from './state';

const get = () => workspaceStore.get();

function onSelect(path: string, how: SelectHow): void {
  setSelection(selectByPointer(get().selection, path, how, shownNow().nav));
}

// One step along the navigation list from the selected photo.
function stepBy(dir: 1 | -1): void {
  const nav = shownNow().nav;
  if (nav.length === 0) return;
  const at = nav.indexOf(get().selection.selected ?? '');
  const next = at < 0 ? nav[0]! : nav[Math.min(nav.length - 1, Math.max(0, at + dir))]!;
  setSelection({ selected: next, multi: new Set(), anchor: next });
}

function useListShown(): Photo[] {
  const shown = useShownList();
  return useMemo(() => shown.paths.map((p) => shown.photos.get(p)).filter((p): p is Photo => !!p), [shown]);
}

function useKeyLabels() {
  const keymap = useStore(settingsStore).keymap;
  return useMemo(() => labels(keymap), [keymap]);
}

// In "single" and "compare" the selected photo is always one of the list shown.
function useSelectFirst(list: readonly Photo[]) {
  const selected = useWorkspace((s) => s.selection.selected);
  useEffect(() => {
    if (list.length > 0 && !list.some((p) => p.path === selected)) setSelection({ selected: list[0]!.path, multi: new Set(), anchor: list[0]!.path });
  }, [list, selected]);
}

function WorkspaceSingle() {
  const list = useListShown();
  const selected = useWorkspace((s) => s.selection.selected);
  const { decisions } = useShownList();
  useSelectFirst(list);
  return (
    <div className="view-host">
      <SingleView list={list} selected={selected} decisions={decisions} onSelect={onSelect} onStep={stepBy} onOpen={openViewer} />
    </div>
  );
}

function WorkspaceCompare() {
  const list = useListShown();
  const photos = useWorkspace((s) => s.photos);
  const person = useWorkspace((s) => s.filters.person);
  const scene = useWorkspace((s) => s.filters.scene);
  const selected = useWorkspace((s) => s.selection.selected);
  const viewerOpen = useWorkspace(viewerTakesKeys);
  const help = useWorkspace((s) => s.help);
  const { decisions } = useShownList();
  const { active } = useWorkspaceFrame();
  const keys = useKeyLabels();
  const hintCount = useStore(dockHintStore);
  useSelectFirst(list);
  const all = useMemo(() => (person === null ? photos : photos.filter((p) => Array.isArray(p.people) && p.people.includes(person))), [photos, person]);
  // The scope switch: scenes compare within the selected photo's scene (its filter), bursts
  // within its group (no scene filter).
  const onScope = (scope: 'group' | 'scene') => setFilters({ scene: scope === 'scene' ? (photos.find((p) => p.path === get().selection.selected)?.scene ?? null) : null });
  return (
    <div className="view-host">
      <CompareView
        list={list}
        all={all}
        scope={scene === null ? 'group' : 'scene'}
        onScope={onScope}
        person={person}
        onPerson={(p) => setFilters({ person: p })}
        selected={selected}
        decisions={decisions}
        onSelect={onSelect}
        onDecide={(path, state) => (state ? markOps.markInPlace(path, state) : markOps.mark([{ path, state: null }]))}
        onOpen={openViewer}
        keysEnabled={active && !viewerOpen && !help}
        showHint={dockHintDue(hintCount)}
        keyLabels={keys}
      />
    </div>
  );
}

// The scene gallery replaces the photos while it is open.
export function useGalleryOpen(): boolean {
  const { gallery } = useStore(panelStore);
  const phase = useWorkspace((s) => s.phase);
  return gallery && phase === 'done';
}

export function WorkspaceGallery() {
  const photos = useWorkspace((s) => s.photos);
  const filters = useWorkspace((s) => s.filters);
  const project = useWorkspace((s) => s.project);
  const { decisions } = useShownList();
  const scene = useSceneTexts(photos);
  return (
    <SceneGallery
      input={{ photos, decisions, stars: project?.stars }}
      filters={filters}
      scene={scene}
      onPick={(id) => {
        setFilters({ scene: id });
        setGallery(false);
      }}
      onClose={() => setGallery(false)}
    />
  );
}

function WorkspaceDockHint() {
  const phase = useWorkspace((s) => s.phase);
  const layout = useWorkspace(shownLayout);
  const gallery = useGalleryOpen();
  const keys = useKeyLabels();
  return <DockHint phase={phase} layout={layout} gallery={gallery} keys={keys} />;
}

function WorkspaceKeyBar() {
  const layout = useWorkspace(shownLayout);
  const keyHints = useStore(settingsStore).keyHints;
  if (!keyHints) return null;
  return <KeyBar layout={layout} />;
}

function WorkspaceOrganize() {
  const project = useWorkspace((s) => s.project);
  const phase = useWorkspace((s) => s.phase);
  const photos = useWorkspace((s) => s.photos);
  const decisions = useWorkspace((s) => s.decisions);
  const offline = useWorkspace((s) => s.offline);
  if (!project || phase !== 'done') return null;
  return (
    <OrganizeMenu
      project={project}
      photos={photos}
      decisions={decisions}
      stars={project.stars ?? {}}
      nasOffline={!!offline}
      onAfter={retryProject}
      onTrashed={(count, bins) => markOps.trashed(count, bins)}
    />
  );
}

function WorkspaceViewer() {
  const viewer = useWorkspace((s) => s.viewer);
  const project = useWorkspace((s) => s.project);
  const shown = useShownList();
  const list = useListShown();
  const { active } = useWorkspaceFrame();
  const keys = useKeyLabels();
  if (!viewer || !project) return null;
  const index = list.findIndex((p) => p.path === viewer.path);
  const photo = list[index];
  if (!photo) return null;
  const go = (dir: 1 | -1) => {
    const next = list[Math.min(list.length - 1, Math.max(0, index + dir))];
    if (next) openViewerAt(next.path);
  };
  return (
    <PhotoViewer
      key={viewer.opened}
      photo={photo}
      decision={shown.decisions.get(photo.path)}
      index={index}
      count={list.length}
      nav={list}
      decisions={shown.decisions}
      stars={project.stars?.[photo.path]}
      from={viewer.from}
      active={active}
      onClosing={viewerClosing}
      onClose={() => closeViewer(viewer.opened)}
      onStep={go}
      onDecide={(state) => markOps.markAndMove([photo.path], state)}
      onRate={(n) => markOps.rate([{ path: photo.path, n }])}
      onRotate={(dir) => void markOps.rotate(photo.path, dir)}
      onJump={openViewerAt}
      keyAction={(e) => actionOfKey(e) ?? markingActionOfKey(e)}
      keyLabels={keys}
    />
  );
}

function openViewerAt(path: string): void {
  workspaceStore.update((s) => ({ ...s, viewer: s.viewer ? { ...s.viewer, path } : { path, from: null, opened: nextOpening() }, selection: { selected: path, multi: new Set(), anchor: path } }));
}

function WorkspaceHelp() {
  const help = useWorkspace((s) => s.help);
  return help ? <ShortcutHelp onClose={() => setHelp(false)} /> : null;
}

// Undo and redo reach this project's stacks while the workspace is the visible module and
// shows its photos.
function WorkspaceUndo() {
  const { active } = useWorkspaceFrame();
  const working = useWorkspace((s) => s.project !== null && (s.phase === 'scanning' || s.phase === 'done'));
  useEffect(() => (active && working ? registerUndo({ undo: () => void markOps.undo(), redo: () => void markOps.redo() }) : undefined), [active, working]);
  return null;
}

let frameRef: ReturnType<typeof useWorkspaceFrame> | null = null;

// Keeps the frame at hand for the key handler, which runs outside a render.
function FrameKeeper() {
  frameRef = useWorkspaceFrame();
  return null;
}

function workspaceKeys(e: KeyboardEvent): boolean {
  const s = get();
  const frame = frameRef;
  if (!frame || viewerTakesKeys(s) || openDialogs.get() > 0) return false;
  return handleWorkspaceKey(e, {
    active: frame.active,
    hasProject: s.project !== null,
    phase: s.phase,
    layout: shownLayout(s),
    viewerOpen: viewerTakesKeys(s),
    selection: s.selection,
    nav: shownNow().nav,
    wall: frame.wall.current,
    ops: markOps,
    select: setSelection,
    openViewer,
    helpOpen: s.help,
    setHelp,
    focusSearch: shownSearchField() ? focusSearch : undefined,
    keymap: getSettings().keymap,
  });
}

// Fills the places that no view module has taken in hosted.ts; lists gain these entries in
// front of their own.
export function installViews(h: HostedViews): void {
  h.single ??= WorkspaceSingle;
  h.compare ??= WorkspaceCompare;
  h.inspector ??= WorkspaceInspector;
  h.filters ??= WorkspaceFilterPanel;
  h.organize ??= WorkspaceOrganize;
  const add = <T,>(mine: T[], theirs: T[]) => [...mine.filter((x) => !theirs.includes(x)), ...theirs];
  h.footer = add<ComponentType>([WorkspaceDockHint, WorkspaceKeyBar], h.footer);
  h.overlays = add<ComponentType>([FrameKeeper, WorkspaceUndo, WorkspaceViewer, WorkspaceHelp, SceneTextSource, SelectionUpkeep, HistoryNotice], h.overlays);
  h.keys = add<KeyHandler>([workspaceKeys], h.keys);
}

// The scene texts are asked for once an analysis shows photos, for the workspace's life.
function SceneTextSource() {
  const { locale } = useT();
  const { active } = useWorkspaceFrame();
  const phase = useWorkspace((s) => s.phase);
  const photos = useWorkspace((s) => s.photos);
  useSceneTextSource(active && phase === 'done', photos, locale);
  return null;
}
