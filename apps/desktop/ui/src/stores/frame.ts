// What the frame shows: the module page, the sidebar and the inspector. Not stored.
import { createStore } from './store';

export type Module = 'culling' | 'styles' | 'settings';

export interface FrameState {
  module: Module;
  sidebarHidden: boolean;
  inspectorHidden: boolean;
  stylesOrigin: 'settings' | 'culling';
  // Raised to ask the settings page to scroll a section to the top.
  section: { id: string; seq: number } | null;
}

export const frameStore = createStore<FrameState>({
  module: 'culling',
  sidebarHidden: false,
  inspectorHidden: false,
  stylesOrigin: 'settings',
  section: null,
});

const patch = (p: Partial<FrameState>) => frameStore.update((s) => ({ ...s, ...p }));

export const showModule = (module: Module) => patch({ module });
export const toggleSidebar = () => patch({ sidebarHidden: !frameStore.get().sidebarHidden });
export const toggleInspector = () => patch({ inspectorHidden: !frameStore.get().inspectorHidden });
export const openStyles = (from: 'settings' | 'culling') => patch({ module: 'styles', stylesOrigin: from });

export function openSettingsAt(id: string): void {
  const seq = (frameStore.get().section?.seq ?? 0) + 1;
  patch({ module: 'settings', section: { id, seq } });
}
