// The inspector in the workspace: the selected photo of the phase shown, its decision and
// group, the marking operations; it opens and closes by animating its width.
import { useEffect, useMemo, useRef, useState } from 'react';
import { PanelResizer } from '../../../components/PanelResizer';
import { frameStore } from '../../../stores/frame';
import { useStore } from '../../../stores/store';
import { settingsStore } from '../../../stores/settings';
import { inspectorSettled, panelsChanged, panelStore, setPanelWidthShown } from '../filters/panelState';
import { labels } from '../keys/keymap';
import { readSort, sortPhotos } from '../wall/photo';
import { currentDecisions } from '../workspace/flow';
import { markOps } from '../workspace/marks';
import { live, openViewer, selectPath, shownLayout, useWorkspace } from '../workspace/state';
import { Inspector } from './Inspector';

export function WorkspaceInspector() {
  const hidden = useStore(frameStore).inspectorHidden;
  const phase = useWorkspace((s) => s.phase);
  const project = useWorkspace((s) => s.project);
  const photos = useWorkspace((s) => s.photos);
  const selection = useWorkspace((s) => s.selection);
  const tick = useWorkspace((s) => s.tick);
  const answered = useWorkspace((s) => s.decisions);
  const layout = useWorkspace(shownLayout);
  const { widths } = useStore(panelStore);
  const keymap = useStore(settingsStore).keymap;
  const dragging = useRef(false);
  const shell = useRef<HTMLDivElement>(null);
  const overrides = project?.overrides;
  const decisions = useMemo(() => currentDecisions(), [phase, tick, answered, overrides]); // eslint-disable-line react-hooks/exhaustive-deps

  const done = phase === 'done';
  const shown = !hidden && (phase === 'done' || phase === 'scanning') && !(done && layout === 'compare');
  const path = selection.selected;
  const photo = useMemo(() => (path === null ? undefined : done ? photos.find((p) => p.path === path) : live.arrived.get(path)), [path, done, photos, tick]); // eslint-disable-line react-hooks/exhaustive-deps
  const mates = useMemo(() => {
    if (!done || !photo) return [];
    return sortPhotos(
      photos.filter((p) => p.group === photo.group),
      readSort(project?.sort) === 'group' ? 'group' : 'score',
    );
  }, [done, photo, photos, project?.sort]);

  // The wall is laid out at once for the width it will have when the animation ends.
  const wasShown = useRef(shown);
  // The content stays while the panel closes, so it slides away rather than blanks.
  const [drawn, setDrawn] = useState(shown);
  useEffect(() => {
    if (wasShown.current === shown) return;
    wasShown.current = shown;
    if (shown) setDrawn(true);
    // Only the wall lays itself out ahead; the other views follow their own size.
    if (layout === 'justified' || layout === 'grid') panelsChanged({ inspector: shown });
  }, [shown, layout]);

  const width = widths.inspector;
  const stars = (path && project?.stars?.[path]) || 0;
  const d = path ? decisions.get(path) : undefined;
  return (
    <div
      ref={shell}
      className={`inspector-shell${shown ? ' open' : ''}`}
      style={{ width: shown ? width : 0, transition: dragging.current ? 'none' : undefined }}
      onTransitionEnd={(e) => {
        if (e.target !== shell.current) return;
        inspectorSettled();
        if (!shown) setDrawn(false);
      }}
      aria-hidden={!shown}
    >
      {(shown || drawn) && (
        <div className="inspector-fixed" style={{ width }}>
          <PanelResizer
            panel="inspector"
            width={width}
            onWidth={(w) => setPanelWidthShown('inspector', w)}
            onDragging={(on) => {
              dragging.current = on;
            }}
          />
          <Inspector
            phase={done ? 'done' : 'scanning'}
            projectId={project?.id ?? ''}
            photo={photo}
            decision={d}
            multi={selection.multi.size}
            stars={stars}
            mates={mates}
            keys={labels(keymap)}
            onMark={(state) => markOps.markAndMove(markOps.targets(), state, false)}
            onStar={(n) => photo && markOps.rate([{ path: photo.path, n: n === 0 ? null : n }])}
            onZoom={() => photo && openViewer(photo.path)}
            onSelect={selectPath}
          />
        </div>
      )}
    </div>
  );
}
