// The style list as the back end answers it; the styles page builds on it.
import { invoke } from '../bridge/bridge';
import { createStore } from './store';

export interface StyleInfo {
  id: string;
  name: string;
  [key: string]: unknown;
}

export const stylesStore = createStore<StyleInfo[]>([]);

export async function refreshStyles(): Promise<void> {
  try {
    const list = await invoke<unknown>('styles_list');
    if (Array.isArray(list)) stylesStore.set(list as StyleInfo[]);
  } catch {
    /* the last list stays */
  }
}
