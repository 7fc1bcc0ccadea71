// The workspace's photos on the wall ("justified" and "grid"): the list shown, the decisions
// of the current phase on the tiles, the pointer selection, and the scroll offset kept for
// the return to the project.
import { useCallback, useEffect, useMemo, useRef, useState, type RefObject } from 'react';
import type { Box, WallLayout } from './wall/layout';
import { PhotoTile, type SelectHow } from './wall/PhotoTile';
import { PhotoWall, selectQuietly, type PhotoWallHandle } from './wall/PhotoWall';
import { selectByPointer } from './wall/selection';
import { flyJudged } from './views/flights';
import { onScanDecide } from './workspace/flow';
import { markOps } from './workspace/marks';
import { panelStore } from './filters/panelState';
import { useShownList } from './workspace/shown';
import { live, openViewer, patchWorkspace, setScroll, setSelection, useWorkspace, workspaceStore } from './workspace/state';
import { labels } from './keys/keymap';
import { settingsStore } from '../../stores/settings';
import { useStore } from '../../stores/store';
import { readSort } from './wall/photo';

const RESTORE_FRAMES = 30;

// Puts back the remembered selection and scroll once photos show: the scroll as soon as the
// content is tall enough for it, or after 30 frames at the latest.
function useRestore(scroller: HTMLElement | null, ready: boolean) {
  const restore = useWorkspace((s) => s.restore);
  const frame = useRef(0);
  useEffect(() => () => cancelAnimationFrame(frame.current), []);
  useEffect(() => {
    if (!restore || !ready || !scroller) return;
    // Taken once: clearing it renders again, which must not stop the wait below.
    patchWorkspace({ restore: null });
    if (restore.selected) {
      selectQuietly(restore.selected);
      setSelection({ selected: restore.selected, multi: new Set(), anchor: restore.selected });
    }
    let frames = 0;
    const step = () => {
      frames += 1;
      if (scroller.scrollHeight - scroller.clientHeight >= restore.scroll || frames >= RESTORE_FRAMES) {
        scroller.scrollTop = restore.scroll;
        return;
      }
      frame.current = requestAnimationFrame(step);
    };
    frame.current = requestAnimationFrame(step);
  }, [restore, ready, scroller]);
}

export function CullWall({ layout, wallRef }: { layout: WallLayout; wallRef: RefObject<PhotoWallHandle | null> }) {
  const [scroller, setScroller] = useState<HTMLDivElement | null>(null);
  const selection = useWorkspace((s) => s.selection);
  const phase = useWorkspace((s) => s.phase);
  const tick = useWorkspace((s) => s.tick);
  const project = useWorkspace((s) => s.project);
  const shown = useShownList();
  const { widthDelta } = useStore(panelStore);

  const nav = useRef(shown.nav);
  nav.current = shown.nav;
  const onSelect = useCallback((path: string, how: SelectHow) => {
    selectQuietly(path);
    setSelection(selectByPointer(workspaceStore.get().selection, path, how, nav.current));
  }, []);
  const onOpen = openViewer;
  const onDecide = useCallback((path: string, state: 'keep' | 'review' | 'reject') => markOps.dockMark(path, state), []);
  const keymap = useStore(settingsStore).keymap;
  const keyLabels = useMemo(() => labels(keymap), [keymap]);
  const reveal = useWorkspace((s) => s.reveal);
  const status = useWorkspace((s) => s.filters.status);
  const showScore = readSort(project?.sort) === 'score' && phase === 'done';

  // The judged photos fly their star to the filter panel's counters.
  useEffect(() => onScanDecide((batch) => flyJudged(batch.map((e) => ({ path: e.path, state: e.decision.state })), scroller)), [scroller]);

  useRestore(scroller, shown.paths.length > 0);

  useEffect(() => {
    if (!scroller) return;
    let id = 0;
    const onScroll = () => {
      if (id) return;
      id = requestAnimationFrame(() => {
        id = 0;
        setScroll(scroller.scrollTop);
      });
    };
    scroller.addEventListener('scroll', onScroll, { passive: true });
    return () => {
      scroller.removeEventListener('scroll', onScroll);
      cancelAnimationFrame(id);
    };
  }, [scroller]);

  const { paths, photos, decisions, items } = shown;
  const scanning = phase === 'scanning';
  const stars = project?.stars;
  // The stage map is mutated in place; the tick says when it changed.
  const stages = live.stages;
  const renderTile = useCallback(
    (i: number, box: Box) => {
      const path = paths[i]!;
      const photo = photos.get(path);
      const d = decisions.get(path);
      return (
        <PhotoTile
          key={path}
          path={path}
          photo={photo}
          stage={photo ? undefined : stages.get(path)}
          state={d?.state ?? ''}
          manual={d?.manual === true}
          stars={stars?.[path]}
          groupEnd={items[i]?.gapAfter}
          showScore={showScore}
          index={i}
          box={box}
          interactive={!!photo}
          reveal={reveal}
          dimmed={d?.state === 'reject' && status === 'all'}
          live={scanning}
          keyLabels={keyLabels}
          onSelect={onSelect}
          onOpen={onOpen}
          onDecide={onDecide}
        />
      );
    },
    // tick: the stage entries changed in place.
    [paths, photos, decisions, items, stages, onSelect, onOpen, onDecide, tick, stars, scanning, showScore, reveal, status, keyLabels], // eslint-disable-line react-hooks/exhaustive-deps
  );

  return (
    <div className="wall-scroller" ref={setScroller} data-testid="wall-scroller">
      <PhotoWall
        ref={wallRef}
        items={shown.items}
        scroller={scroller}
        renderTile={renderTile}
        layout={layout}
        selected={selection.selected}
        multi={selection.multi.size > 0 ? selection.multi : null}
        widthDelta={widthDelta}
      />
    </div>
  );
}
