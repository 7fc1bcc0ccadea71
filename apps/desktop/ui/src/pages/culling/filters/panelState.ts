// Whether the filter panel is shown (kept in web storage) and whether the scene gallery
// stands in place of the photos (page memory).
import { readFlag, writeKey } from '../../../stores/storage';
import { createStore } from '../../../stores/store';

export interface PanelState {
  filterPanel: boolean;
  gallery: boolean;
}

export const panelStore = createStore<PanelState>({ filterPanel: readFlag('zl.filterpanel'), gallery: false });

export function toggleFilterPanel(): void {
  const filterPanel = !panelStore.get().filterPanel;
  writeKey('zl.filterpanel', filterPanel ? '1' : '0');
  panelStore.update((s) => ({ ...s, filterPanel }));
}

export const setGallery = (gallery: boolean) => panelStore.update((s) => (s.gallery === gallery ? s : { ...s, gallery }));
