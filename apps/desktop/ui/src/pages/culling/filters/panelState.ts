// The side panels around the photos: whether the filter panel is shown (kept in web storage),
// both panels' widths, whether the scene gallery stands in place of the photos, and the
// width change the wall lays itself out for while a panel opens or closes.
import { readFlag, readPanelWidth, writeKey, type Panel } from '../../../stores/storage';
import { createStore } from '../../../stores/store';

export interface PanelState {
  filterPanel: boolean;
  gallery: boolean;
  widths: Record<Panel, number>;
  // Added to the wall's measured width until the panels' animation is over, so the wall is
  // laid out once for its final width instead of on every frame of the animation.
  widthDelta: number | null;
}

export const panelStore = createStore<PanelState>({
  filterPanel: readFlag('zl.filterpanel'),
  gallery: false,
  widths: { filter: readPanelWidth('filter'), inspector: readPanelWidth('inspector') },
  widthDelta: null,
});

const FILTER_SETTLE_MS = 300;
const INSPECTOR_SETTLE_MS = 2500;
let settle = 0;
let waitingForInspector = false;

const withdraw = () => {
  window.clearTimeout(settle);
  settle = 0;
  waitingForInspector = false;
  panelStore.update((s) => (s.widthDelta === null ? s : { ...s, widthDelta: null }));
};

// A panel opened (true) or closed (false): the wall loses or gains its width at once.
export function panelsChanged(change: Partial<Record<Panel, boolean>>): void {
  const { widths, widthDelta } = panelStore.get();
  let delta = 0;
  for (const panel of ['filter', 'inspector'] as const) {
    const opened = change[panel];
    if (opened !== undefined) delta += opened ? -widths[panel] : widths[panel];
  }
  if (change.inspector === undefined && change.filter === undefined) return;
  window.clearTimeout(settle);
  waitingForInspector = waitingForInspector || change.inspector !== undefined;
  panelStore.update((s) => ({ ...s, widthDelta: (widthDelta ?? 0) + delta }));
  settle = window.setTimeout(withdraw, waitingForInspector ? INSPECTOR_SETTLE_MS : FILTER_SETTLE_MS);
}

// The inspector's width animation ended: the wall may measure itself again.
export function inspectorSettled(): void {
  if (waitingForInspector) withdraw();
}

// wall: whether the wall is on screen to be laid out for the change.
export function toggleFilterPanel(wall = true): void {
  const filterPanel = !panelStore.get().filterPanel;
  writeKey('zl.filterpanel', filterPanel ? '1' : '0');
  if (wall) panelsChanged({ filter: filterPanel });
  panelStore.update((s) => ({ ...s, filterPanel }));
}

export function setPanelWidthShown(panel: Panel, width: number): void {
  panelStore.update((s) => (s.widths[panel] === width ? s : { ...s, widths: { ...s.widths, [panel]: width } }));
}

export const setGallery = (gallery: boolean) => panelStore.update((s) => (s.gallery === gallery ? s : { ...s, gallery }));

export function resetPanelsForTests(): void {
  window.clearTimeout(settle);
  settle = 0;
  waitingForInspector = false;
  panelStore.set({
    filterPanel: readFlag('zl.filterpanel'),
    gallery: false,
    widths: { filter: readPanelWidth('filter'), inspector: readPanelWidth('inspector') },
    widthDelta: null,
  });
}
