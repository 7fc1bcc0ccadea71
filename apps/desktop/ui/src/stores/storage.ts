// Web storage that never throws: a value that cannot be read counts as absent, and a write
// that fails (storage full or refused) is dropped; the page works on for the session.
// In a browser the page's origin is new at every run of the program, so each change is also
// kept by the program, which lays them into the storage of the next origin as it opens it.
import { inWindow, invoke } from '../bridge/bridge';
import { createStore } from './store';

// Why the program could not keep the last change for its next start (its disk refused the
// save: a full disk's "space:" text, or a file's path and the reason), until a later change
// is kept; the program keeps the setting it had before.
export const unkeptSetting = createStore<string | null>(null);

const refusedByDisk = (text: string) => text.startsWith('space:') || text.startsWith('denied:') || text.startsWith('/');

function keepInProgram(key: string, value: string | null): void {
  if (typeof window === 'undefined' || inWindow()) return;
  invoke('page_store_set', { name: key, value }).then(
    () => unkeptSetting.set(null),
    (e: unknown) => {
      if (typeof e === 'string' && refusedByDisk(e)) unkeptSetting.set(e);
    },
  );
}

export function readKey(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string): void {
  if (readKey(key) !== value) keepInProgram(key, value);
  try {
    window.localStorage.setItem(key, value);
  } catch {
    /* ignored: see above */
  }
}

export function removeKey(key: string): void {
  if (readKey(key) !== null) keepInProgram(key, null);
  try {
    window.localStorage.removeItem(key);
  } catch {
    /* ignored: see above */
  }
}

export function readJson(key: string): unknown {
  const text = readKey(key);
  if (text === null) return null;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return null;
  }
}

const LAYOUTS = ['justified', 'grid', 'single', 'compare'] as const;
export type Layout = (typeof LAYOUTS)[number];

export function readLayout(): Layout {
  const v = readKey('zl.layout');
  return (LAYOUTS as readonly string[]).includes(v ?? '') ? (v as Layout) : 'justified';
}

export function readCompareCount(): 2 | 3 | 4 {
  const v = readKey('zl.cmpn');
  return v === '3' ? 3 : v === '4' ? 4 : 2;
}

// Keys "1"/"0" that default to on: anything but "0" is on.
export function readFlag(key: 'zl.live' | 'zl.filterpanel'): boolean {
  return readKey(key) !== '0';
}

export const PANEL_WIDTHS = {
  filter: { key: 'zl.w.filter', def: 236, min: 190, max: 460 },
  inspector: { key: 'zl.w.inspector', def: 300, min: 240, max: 560 },
} as const;
export type Panel = keyof typeof PANEL_WIDTHS;

function clampWidth(panel: Panel, n: number): number {
  const w = PANEL_WIDTHS[panel];
  return Math.min(w.max, Math.max(w.min, Math.round(n)));
}

export function readPanelWidth(panel: Panel): number {
  const w = PANEL_WIDTHS[panel];
  const n = Number(readKey(w.key));
  if (!n || Number.isNaN(n)) return w.def;
  return clampWidth(panel, n);
}

// Answers the width as kept; stored only when asked (the resizer stores at the end of a drag).
export function setPanelWidth(panel: Panel, n: number, store: boolean): number {
  const w = clampWidth(panel, n);
  if (store) writeKey(PANEL_WIDTHS[panel].key, String(w));
  return w;
}

export function resetPanelWidth(panel: Panel): number {
  removeKey(PANEL_WIDTHS[panel].key);
  return PANEL_WIDTHS[panel].def;
}
