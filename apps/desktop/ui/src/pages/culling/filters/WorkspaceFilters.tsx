// The filter panel, the scene gallery, the filter toggle and the key bar in the workspace,
// fed from its state.
import { useMemo, useRef } from 'react';
import { PanelResizer } from '../../../components/PanelResizer';
import { useT } from '../../../i18n/i18n';
import { useStore } from '../../../stores/store';
import { currentDecisions } from '../workspace/flow';
import { scanCounts, type StatusCounts } from '../workspace/rules';
import { live, setFilters, shownLayout, useWorkspace } from '../workspace/state';
import { FilterPanel } from './FilterPanel';
import { panelStore, setGallery, setPanelWidthShown, toggleFilterPanel } from './panelState';
import { SceneGallery } from './SceneGallery';
import { useSceneTexts, useSceneTextSource } from './sceneTexts';
import { KeyBar } from './KeyBar';

function useDecisions() {
  const phase = useWorkspace((s) => s.phase);
  const tick = useWorkspace((s) => s.tick);
  const answered = useWorkspace((s) => s.decisions);
  const overrides = useWorkspace((s) => s.project?.overrides);
  return useMemo(() => currentDecisions(), [phase, tick, answered, overrides]); // eslint-disable-line react-hooks/exhaustive-deps
}

// During an analysis the panel counts what has arrived.
function usePanelPhotos() {
  const phase = useWorkspace((s) => s.phase);
  const photos = useWorkspace((s) => s.photos);
  const tick = useWorkspace((s) => s.tick);
  return useMemo(() => (phase === 'scanning' ? [...live.arrived.values()] : photos), [phase, photos, tick]); // eslint-disable-line react-hooks/exhaustive-deps
}

export function WorkspaceFilterPanel() {
  const { filterPanel, widths } = useStore(panelStore);
  const phase = useWorkspace((s) => s.phase);
  const files = useWorkspace((s) => s.files);
  const project = useWorkspace((s) => s.project);
  const filters = useWorkspace((s) => s.filters);
  const decisions = useDecisions();
  const photos = usePanelPhotos();
  const texts = useSceneTexts(photos);
  const last = useRef<StatusCounts | null>(null);
  const scanning = useMemo(() => {
    if (phase !== 'scanning') return undefined;
    last.current = scanCounts(files, decisions, project, last.current);
    return last.current;
  }, [phase, files, decisions, project]);
  if (!filterPanel || (phase !== 'scanning' && phase !== 'done')) return null;
  const width = widths.filter;
  return (
    <div className="filter-shell" style={{ width }}>
      <FilterPanel
        phase={phase}
        photos={photos}
        decisions={decisions}
        stars={project?.stars}
        filters={filters}
        onFilters={(f) => {
          setFilters(f);
          if (f.scene !== filters.scene) setGallery(false);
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

// In place of the photos while open (after the analysis only).
export function WorkspaceSceneGallery() {
  const project = useWorkspace((s) => s.project);
  const photos = useWorkspace((s) => s.photos);
  const filters = useWorkspace((s) => s.filters);
  const decisions = useDecisions();
  const scene = useSceneTexts(photos);
  const input = useMemo(() => ({ photos, decisions, stars: project?.stars }), [photos, decisions, project?.stars]);
  return (
    <SceneGallery
      input={input}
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

export function useGalleryOpen(): boolean {
  const phase = useWorkspace((s) => s.phase);
  return useStore(panelStore).gallery && phase === 'done';
}

// Mounted for the workspace's whole life: the scene texts' listener and requests.
export function SceneTextSource() {
  const { locale } = useT();
  const phase = useWorkspace((s) => s.phase);
  const photos = useWorkspace((s) => s.photos);
  useSceneTextSource(phase === 'done', photos, locale);
  return null;
}

export function FilterToggle() {
  const { t } = useT();
  const { filterPanel } = useStore(panelStore);
  const phase = useWorkspace((s) => s.phase);
  const layout = useWorkspace(shownLayout);
  if (phase !== 'scanning' && phase !== 'done') return null;
  const wall = layout === 'justified' || layout === 'grid';
  return (
    <button className="icon" aria-label={t('cull.filters')} title={t('cull.filters')} aria-pressed={filterPanel} onClick={() => toggleFilterPanel(wall)} data-testid="filter-toggle">
      ⧉
    </button>
  );
}

export function WorkspaceKeyBar() {
  const layout = useWorkspace(shownLayout);
  const gallery = useGalleryOpen();
  if (gallery) return null;
  return <KeyBar layout={layout} />;
}
