// Cloud backup: the status as the last backup command answered it, and the automatic
// backup that follows changes of the settings and of the style list.
import { invoke } from '../bridge/bridge';
import { getSettings, settingsStore } from './settings';
import { createStore } from './store';
import { stylesStore } from './styles';

export interface BackupTarget {
  id: string;
  name: string;
  kind: string;
  account: string;
  bucket: string;
  access_key: string;
  has_secret: boolean;
  last_ok: number;
  last_error: string | null;
}

export interface BackupStatus {
  configured: boolean;
  enabled: boolean;
  keep: number;
  targets: BackupTarget[];
}

export const backupStore = createStore<BackupStatus | null>(null);

export const AUTO_BACKUP_DELAY_MS = 20_000;

async function replaceWith(cmd: string, args: Record<string, unknown>): Promise<BackupStatus | null> {
  const status = await invoke<BackupStatus>(cmd, args);
  if (status && typeof status === 'object') backupStore.set(status);
  return backupStore.get();
}

export async function refreshBackup(): Promise<void> {
  await replaceWith('backup_status', {}).catch(() => {});
}

export interface TargetForm {
  name: string;
  kind: string;
  account: string;
  bucket: string;
  accessKey: string;
  secret: string;
}

export const saveTarget = (id: string | null, f: TargetForm) =>
  replaceWith('backup_save_target', { id, ...f, secret: f.secret ? f.secret : null });
export const removeTarget = (id: string) => replaceWith('backup_remove_target', { id });
export const setBackupOptions = (enabled: boolean | null, keep: number | null) =>
  replaceWith('backup_set_options', { enabled, keep });
export const backupNow = () => replaceWith('backup_now', { settings: getSettings() });
export const peekBackup = (id: string) => invoke<unknown>('backup_peek', { id });
export const restoreBackup = (id: string) => invoke<unknown>('backup_restore', { id });

// --- the automatic backup -----------------------------------------------------------

let timer: ReturnType<typeof setTimeout> | null = null;
let running = false;
let pending = false;
let started = false;

function autoOn(): boolean {
  const s = backupStore.get();
  return !!s?.configured && !!s.enabled;
}

function arm(): void {
  if (!autoOn()) return;
  if (timer) clearTimeout(timer);
  timer = setTimeout(fire, AUTO_BACKUP_DELAY_MS);
}

async function fire(): Promise<void> {
  timer = null;
  if (running) {
    pending = true;
    return;
  }
  running = true;
  try {
    await backupNow();
  } catch {
    await refreshBackup();
  } finally {
    running = false;
  }
  if (pending) {
    pending = false;
    arm();
  }
}

// Once per page life: the status, then a backup after every quiet change.
export async function startBackupStore(): Promise<void> {
  if (started) return;
  started = true;
  await refreshBackup();
  settingsStore.subscribe(arm);
  stylesStore.subscribe(arm);
}

export function resetBackupForTests(): void {
  if (timer) clearTimeout(timer);
  timer = null;
  running = pending = started = false;
  backupStore.set(null);
}
