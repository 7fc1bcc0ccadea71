// UiSettings: the page's own settings record, kept whole under "zl.settings" and sent whole
// to backups and taste files.
import { setWindowTheme } from '../bridge/bridge';
import { createStore } from './store';
import { readJson, writeKey } from './storage';

export type Theme = 'system' | 'light' | 'dark';
export type Effects = 'full' | 'calm';
export type Tier = 'fast' | 'high' | 'ultra';

export interface UiSettings {
  compute: string;
  theme: Theme;
  learn: boolean;
  quality: string;
  search: boolean;
  customStyles: boolean;
  eyeMethod: string;
  tier: Tier | null;
  tierRev: number;
  keymap: { preset: 'default' | 'left'; custom: Record<string, string> };
  autoAdvance: boolean;
  keyHints: boolean;
  effects: Effects;
  autoUpdate: boolean;
  [unknownKey: string]: unknown;
}

export const DEFAULT_SETTINGS: UiSettings = {
  compute: 'auto',
  theme: 'system',
  learn: true,
  quality: 'fast',
  search: false,
  customStyles: false,
  eyeMethod: 'vision',
  tier: null,
  tierRev: 0,
  keymap: { preset: 'default', custom: {} },
  autoAdvance: true,
  keyHints: true,
  effects: 'full',
  autoUpdate: true,
};

const KEY = 'zl.settings';

export const settingsStore = createStore<UiSettings>(structuredClone(DEFAULT_SETTINGS));

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

// Legacy project lists carried the analysis quality implicitly: a project with a cover had
// been analysed, so its quality becomes the tier the user had.
function migratedTier(record: Record<string, unknown>): Tier | null {
  const legacy = readJson('zl.projects');
  const projects = isObject(legacy) && Array.isArray(legacy.projects) ? legacy.projects : [];
  const analysed = projects.some((p) => isObject(p) && Array.isArray(p.cover) && p.cover.length > 0);
  if (!analysed) return null;
  const q = record.quality ?? DEFAULT_SETTINGS.quality;
  return q === 'fast' || q === 'high' || q === 'ultra' ? q : null;
}

// Reads the stored record over the defaults (unknown stored keys are kept), runs the
// one-time tier migration, and applies theme and effects.
export function loadSettings(): UiSettings {
  const stored = readJson(KEY);
  const record = isObject(stored) ? stored : {};
  const next = { ...structuredClone(DEFAULT_SETTINGS), ...record } as UiSettings;
  if (!('tier' in record)) {
    next.tier = migratedTier(record);
    writeKey(KEY, JSON.stringify(next));
  }
  settingsStore.set(next);
  if (next.theme !== 'system') applyTheme(next.theme);
  applyEffects(next.effects);
  return next;
}

export function getSettings(): UiSettings {
  return settingsStore.get();
}

export function updateSettings(partial: Partial<UiSettings>): void {
  const next = { ...settingsStore.get(), ...partial } as UiSettings;
  writeKey(KEY, JSON.stringify(next));
  settingsStore.set(next);
  if ('theme' in partial && partial.theme) applyTheme(partial.theme);
  if ('effects' in partial && partial.effects) applyEffects(partial.effects);
}

// What a taste import or a backup restore may bring back.
const RESTORED_KEYS = ['theme', 'learn', 'search', 'customStyles', 'eyeMethod', 'quality'] as const;

export function applyRestoredSettings(restored: unknown): void {
  if (!isObject(restored)) return;
  const partial: Partial<UiSettings> = {};
  for (const k of RESTORED_KEYS) {
    if (k in restored) (partial as Record<string, unknown>)[k] = restored[k];
  }
  if (Object.keys(partial).length) updateSettings(partial);
}

export function applyTheme(theme: Theme): void {
  const root = document.documentElement;
  if (theme === 'system') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', theme);
  setWindowTheme(theme === 'system' ? null : theme).catch(() => {});
}

export function applyEffects(effects: Effects): void {
  document.documentElement.setAttribute('data-effects', effects);
}

export const cacheClearedStore = createStore(0);

export function bumpCacheCleared(): void {
  cacheClearedStore.update((n) => n + 1);
}

const SCAN_INFO = 'zl.scaninfo';
export const scanInfoStore = createStore<unknown>(null);

export function loadScanInfo(): void {
  scanInfoStore.set(readJson(SCAN_INFO));
}

export function setScanInfo(payload: unknown): void {
  writeKey(SCAN_INFO, JSON.stringify(payload));
  scanInfoStore.set(payload);
}
