// The single and compare layouts as the workspace hosts them: they read the list shown, the
// decisions and the selection from the workspace and change the selection through it.
import { useCallback, useEffect, useMemo, useRef } from 'react';
import type { Photo } from '../wall/photo';
import type { SelectHow } from '../wall/PhotoTile';
import { readKey } from '../../../stores/storage';
import { readSort } from '../wall/photo';
import { keepShown, selectByPointer } from '../wall/selection';
import { useWorkspaceFrame } from '../workspace/frame';
import { currentDecisions } from '../workspace/flow';
import { shownList, useShownList } from '../workspace/shown';
import { live, selectPath, setFilters, setSelection, useWorkspace, workspaceStore } from '../workspace/state';
import { CompareView } from './CompareView';
import { peopleOf, type CompareScope } from './compare';
import { SingleView } from './SingleView';
import { useKeyLabels, useViewActions } from './viewActions';

function useListShown(): { list: Photo[]; nav: string[]; decisions: ReturnType<typeof useShownList>['decisions'] } {
  const shown = useShownList();
  const list = useMemo(() => shown.paths.map((p) => shown.photos.get(p)).filter((p): p is Photo => p !== undefined), [shown.paths, shown.photos]);
  return { list, nav: shown.nav, decisions: shown.decisions };
}

// One photo is always selected in these layouts: the first of the list when the selected
// one is not shown.
function useSelectionShown(list: readonly Photo[], selected: string | null) {
  useEffect(() => {
    if (list.length > 0 && (selected === null || !list.some((p) => p.path === selected))) selectPath(list[0]!.path);
  }, [list, selected]);
}

function usePointerSelect(nav: readonly string[]) {
  const navRef = useRef(nav);
  useEffect(() => {
    navRef.current = nav;
  }, [nav]);
  return useCallback((path: string, how: SelectHow) => setSelection(selectByPointer(workspaceStore.get().selection, path, how, navRef.current)), []);
}

export function SingleSlot() {
  const { list, nav, decisions } = useListShown();
  const selected = useWorkspace((s) => s.selection.selected);
  const { open } = useViewActions();
  useSelectionShown(list, selected);
  const onSelect = usePointerSelect(nav);
  const onStep = useCallback(
    (dir: 1 | -1) => {
      const i = nav.indexOf(workspaceStore.get().selection.selected ?? '');
      const next = nav[Math.max(0, i) + dir];
      if (next !== undefined) selectPath(next);
    },
    [nav],
  );
  return (
    <div className="view-host">
      <SingleView list={list} selected={selected} decisions={decisions} onSelect={onSelect} onStep={onStep} onOpen={open} />
    </div>
  );
}

// The compare hint follows the dock hint's counter: gone after four marks or a dismissal.
const dockHintShows = () => (Number(readKey('zl.hint.dock')) || 0) < 4;

export function CompareSlot() {
  const { list, nav, decisions } = useListShown();
  const selected = useWorkspace((s) => s.selection.selected);
  const photos = useWorkspace((s) => s.photos);
  const person = useWorkspace((s) => s.filters.person);
  const scene = useWorkspace((s) => s.filters.scene);
  const frame = useWorkspaceFrame();
  const viewerOpen = useWorkspace((s) => s.viewer !== null);
  const help = useWorkspace((s) => s.help);
  const { open, inPlace } = useViewActions();
  const keyLabels = useKeyLabels();
  useSelectionShown(list, selected);
  const onSelect = usePointerSelect(nav);
  const all = useMemo(() => (person === null ? photos : photos.filter((p) => peopleOf(p).includes(person))), [photos, person]);
  const scope: CompareScope = scene === null ? 'group' : 'scene';
  const onScope = useCallback(
    (s: CompareScope) => {
      const sel = workspaceStore.get().selection.selected;
      const photo = photos.find((p) => p.path === sel);
      setFilters({ scene: s === 'scene' ? (photo?.scene ?? null) : null });
    },
    [photos],
  );
  const onDecide = useCallback((path: string, state: 'keep' | 'review' | 'reject' | null) => inPlace(path, state, decisions.get(path)?.state), [inPlace, decisions]);
  return (
    <div className="view-host">
      <CompareView
        list={list}
        all={all}
        scope={scope}
        onScope={onScope}
        person={person}
        onPerson={(p) => setFilters({ person: p })}
        selected={selected}
        decisions={decisions}
        onSelect={onSelect}
        onDecide={onDecide}
        onOpen={open}
        keysEnabled={frame.active && !viewerOpen && !help}
        showHint={dockHintShows()}
        keyLabels={keyLabels}
      />
    </div>
  );
}

// A change of the status, scene or person filter ends a range in progress: the anchor goes
// and the multi-selection keeps only the photos still shown.
export function SelectionUpkeep() {
  const status = useWorkspace((s) => s.filters.status);
  const scene = useWorkspace((s) => s.filters.scene);
  const person = useWorkspace((s) => s.filters.person);
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    const s = workspaceStore.get();
    const shown = shownList({
      phase: s.phase,
      photos: s.photos,
      files: s.files,
      arrived: live.arrived,
      decisions: currentDecisions(),
      filters: s.filters,
      selected: s.selection.selected,
      project: s.project,
      sort: readSort(s.project?.sort),
    });
    setSelection(keepShown(s.selection, new Set(shown.paths)));
  }, [status, scene, person]);
  return null;
}
