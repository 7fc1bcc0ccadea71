// What the settings page asks for each time it is shown: the default style's learning
// summary, the preview cache's size, the version, the proxy state, the NAS-copy usage and the
// model packs.
// A refresh that fails leaves its value empty.
import { appVersion, invoke } from '../../bridge/bridge';
import { refreshNas } from '../../stores/nas';
import { refreshPacks } from '../../stores/packs';
import { createStore } from '../../stores/store';
import { refreshStyles, type PrefsInfo } from '../../stores/styles';
import type { ProxyInfo } from './logic';

export interface MirrorUse {
  id: string;
  name: string;
  bytes: number;
}

export interface PageValues {
  prefs: PrefsInfo | null;
  cacheBytes: number | null;
  version: string;
  proxy: ProxyInfo | null;
  mirrors: MirrorUse[];
  // Raised on every activation: rows clear the markers and messages of the last visit.
  visit: number;
}

export const pageStore = createStore<PageValues>({ prefs: null, cacheBytes: null, version: 'dev', proxy: null, mirrors: [], visit: 0 });

const patch = (p: Partial<PageValues>) => pageStore.update((s) => ({ ...s, ...p }));

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

export async function refreshPrefs(): Promise<void> {
  try {
    const p = await invoke<unknown>('prefs_info');
    patch({ prefs: isObject(p) ? (p as unknown as PrefsInfo) : null });
  } catch {
    patch({ prefs: null });
  }
}

export async function refreshCacheSize(): Promise<void> {
  try {
    const n = await invoke<unknown>('cache_size');
    patch({ cacheBytes: typeof n === 'number' ? n : null });
  } catch {
    patch({ cacheBytes: null });
  }
}

export async function refreshMirrors(): Promise<void> {
  try {
    const list = await invoke<unknown>('nas_mirror_usage');
    patch({ mirrors: Array.isArray(list) ? (list as MirrorUse[]) : [] });
  } catch {
    patch({ mirrors: [] });
  }
}

export const setProxy = (proxy: ProxyInfo | null) => patch({ proxy });
export const setPrefs = (prefs: PrefsInfo | null) => patch({ prefs });
export const setCacheBytes = (cacheBytes: number | null) => patch({ cacheBytes });

async function refreshProxy(): Promise<void> {
  try {
    const p = await invoke<unknown>('proxy_info');
    setProxy(isObject(p) ? (p as unknown as ProxyInfo) : null);
  } catch {
    setProxy(null);
  }
}

async function refreshVersion(): Promise<void> {
  try {
    patch({ version: (await appVersion()) || 'dev' });
  } catch {
    patch({ version: 'dev' });
  }
}

// A model file put into the models folder since the last look is said (taken, or refused and
// why) on the visit's first view.
export function activateSettings(): Promise<unknown> {
  patch({ visit: pageStore.get().visit + 1 });
  return Promise.all([refreshStyles(), refreshNas(), refreshPrefs(), refreshCacheSize(), refreshVersion(), refreshProxy(), refreshMirrors(), refreshPacks()]);
}
