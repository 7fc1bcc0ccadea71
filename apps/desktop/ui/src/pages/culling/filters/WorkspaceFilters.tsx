// The filter panel in the workspace, fed from its state, with its width and resizer.
import { useMemo, useRef } from 'react';
import { PanelResizer } from '../../../components/PanelResizer';
import { useStore } from '../../../stores/store';
import { scanCounts, type StatusCounts } from '../workspace/rules';
import { useShownList } from '../workspace/shown';
import type { Photo } from '../wall/photo';
import { setFilters, useWorkspace } from '../workspace/state';
import { FilterPanel } from './FilterPanel';
import { panelStore, setGallery, setPanelWidthShown } from './panelState';
import { useSceneTexts } from './sceneTexts';

// The photos the panel counts after the analysis. While it runs the panel shows only the
// status counts, which the workspace counts over the files, so it is given none: its facets
// would otherwise be counted again over thousands of photos on every event frame.
const NO_PHOTOS: readonly Photo[] = [];
function usePanelPhotos(): readonly Photo[] {
  const phase = useWorkspace((s) => s.phase);
  const photos = useWorkspace((s) => s.photos);
  return phase === 'done' ? photos : NO_PHOTOS;
}

export function WorkspaceFilterPanel() {
  const { filterPanel, widths } = useStore(panelStore);
  const phase = useWorkspace((s) => s.phase);
  const files = useWorkspace((s) => s.files);
  const project = useWorkspace((s) => s.project);
  const filters = useWorkspace((s) => s.filters);
  const { decisions } = useShownList();
  const photos = usePanelPhotos();
  const texts = useSceneTexts(photos);
  // The counts keep their object while unchanged, so the panel does not redraw per event.
  const last = useRef<StatusCounts | null>(null);
  const scanning = useMemo(() => {
    if (phase !== 'scanning') return undefined;
    last.current = scanCounts(files, decisions, project, last.current);
    return last.current;
  }, [phase, files, decisions, project]);
  if (!filterPanel || (phase !== 'scanning' && phase !== 'done')) return null;
  const width = widths.filter;
  return (
    <div className="side-panel left filter-shell" style={{ width }}>
      <FilterPanel
        phase={phase}
        photos={photos}
        decisions={decisions}
        stars={project?.stars}
        filters={filters}
        onFilters={(f) => {
          // A scene picked from the panel closes the gallery that shows all of them.
          if (f.scene !== filters.scene) setGallery(false);
          setFilters(f);
        }}
        scanningStatus={scanning}
        sceneTexts={texts.texts}
        onOpenGallery={() => setGallery(true)}
        width={width}
      />
      <PanelResizer panel="filter" width={width} onWidth={(w) => setPanelWidthShown('filter', w)} />
    </div>
  );
}
