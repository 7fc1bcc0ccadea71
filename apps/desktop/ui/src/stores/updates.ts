// Updates: checks against the feed, the download and installation, and the restart.
import { invoke, listen } from '../bridge/bridge';
import { errorText } from '../lib/errors';
import { createStore } from './store';
import { readKey, writeKey } from './storage';

export type UpdateStatus =
  | 'idle'
  | 'checking'
  | 'latest'
  | 'failed'
  | 'found'
  | 'downloading'
  | 'installing'
  | 'ready'
  | 'error';

export interface UpdateInfo {
  version: string;
  current: string;
  notes: string;
  date: string | null;
}

export interface UpdateState {
  status: UpdateStatus;
  info: UpdateInfo | null;
  done: number;
  total: number | null;
  error: string;
  cooldown: boolean;
  // Whether this build can ask for updates at all (null until the back end said).
  available: boolean | null;
}

export const AUTO_INTERVAL_MS = 600_000;
export const COOLDOWN_MS = 60_000;
const KEY = 'zl.updateCheckedAt';

export const updateStore = createStore<UpdateState>({
  status: 'idle',
  info: null,
  done: 0,
  total: null,
  error: '',
  cooldown: false,
  available: null,
});

let lastCheck = 0;
let cooldownTimer: ReturnType<typeof setTimeout> | null = null;
let progressListening = false;

function patch(p: Partial<UpdateState>): void {
  updateStore.update((s) => ({ ...s, ...p }));
}

function setLastCheck(ms: number): void {
  lastCheck = ms;
  writeKey(KEY, String(ms));
}

export function cooldownLeft(now = Date.now()): number {
  const left = lastCheck + COOLDOWN_MS - now;
  return left > 0 && left <= COOLDOWN_MS ? left : 0;
}

function armCooldown(): void {
  if (cooldownTimer) clearTimeout(cooldownTimer);
  const left = cooldownLeft();
  patch({ cooldown: left > 0 });
  if (left > 0) cooldownTimer = setTimeout(() => patch({ cooldown: false }), left + 50);
}

let asked: Promise<boolean> | null = null;

// A build without a release feed never asks for an update.
export function updatesAvailable(): Promise<boolean> {
  asked ??= invoke<unknown>('update_available').then(
    (v) => v === true,
    () => false,
  ).then((available) => (patch({ available }), available));
  return asked;
}

// Reads the time of the last check and starts the cool-down it still owes.
export function initUpdates(): void {
  const n = Number(readKey(KEY) ?? 0);
  lastCheck = Number.isFinite(n) ? n : 0;
  armCooldown();
}

const BUSY: UpdateStatus[] = ['checking', 'downloading', 'installing', 'ready'];

export async function checkUpdate(auto: boolean): Promise<void> {
  if (BUSY.includes(updateStore.get().status)) return;
  if (!(await updatesAvailable()) || BUSY.includes(updateStore.get().status)) return;
  const now = Date.now();
  if (auto) {
    const since = now - lastCheck;
    if (since >= 0 && since < AUTO_INTERVAL_MS) return;
  } else if (cooldownLeft(now) > 0) {
    return;
  }
  patch({ status: 'checking', error: '' });
  setLastCheck(now);
  try {
    const info = await invoke<UpdateInfo | null>('update_check');
    patch(info ? { status: 'found', info } : { status: 'latest' });
  } catch (e) {
    patch({ status: auto ? 'idle' : 'failed', error: errorText(e) });
  }
  setLastCheck(Date.now());
  armCooldown();
}

let scheduled = false;
// Once per page life: an automatic check 6 s after start when the user allows it.
export function scheduleAutoCheck(enabled: () => boolean, delay = 6000): void {
  if (scheduled) return;
  scheduled = true;
  // Asked once the project list is on its way, so that the About row knows early.
  void updatesAvailable();
  setTimeout(() => {
    if (enabled()) void checkUpdate(true);
  }, delay);
}

async function listenProgress(): Promise<void> {
  if (progressListening) return;
  progressListening = true;
  try {
    await listen<{ done?: number; total?: number | null }>('update-progress', (p) => {
      if (updateStore.get().status !== 'downloading') return;
      patch({ done: p.done ?? 0, total: p.total ?? null });
    });
  } catch {
    progressListening = false;
  }
}

export async function installUpdate(): Promise<void> {
  const { status } = updateStore.get();
  if (status !== 'found' && status !== 'error') return;
  patch({ status: 'downloading', done: 0, total: null, error: '' });
  await listenProgress();
  let stop: (() => void) | null;
  try {
    stop = await listen('update-downloaded', () => patch({ status: 'installing' }));
  } catch {
    stop = null;
  }
  try {
    await invoke('update_install');
    patch({ status: 'ready' });
  } catch (e) {
    patch({ status: 'error', error: errorText(e) });
  } finally {
    stop?.();
  }
}

// The project list is saved before the program is replaced.
export async function restartForUpdate(flush: () => Promise<unknown> = async () => {}): Promise<void> {
  try {
    await flush();
  } catch {
    /* restart anyway */
  }
  await invoke('update_restart').catch(() => {});
}

export function resetUpdatesForTests(): void {
  if (cooldownTimer) clearTimeout(cooldownTimer);
  lastCheck = 0;
  scheduled = false;
  asked = null;
  updateStore.set({ status: 'idle', info: null, done: 0, total: null, error: '', cooldown: false, available: null });
}
