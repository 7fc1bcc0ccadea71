// The NAS list as the last NAS command answered it.
import { invoke, listen } from '../bridge/bridge';
import { createStore } from './store';

export interface NasView {
  id: string;
  name: string;
  host: string;
  user: string;
  enabled: boolean;
  local: string;
  connected: boolean;
  error: string | null;
}

export interface BrowseEntry {
  name: string;
  dir: boolean;
  size: number;
}

export interface BrowseAnswer {
  path: string;
  local: string | null;
  entries: BrowseEntry[];
}

export const nasStore = createStore<NasView[]>([]);
// Whether a NAS command has answered the list yet (the store's empty list says nothing before).
let known = false;

async function replaceWith(cmd: string, args: Record<string, unknown>): Promise<NasView[]> {
  const list = await invoke<unknown>(cmd, args);
  if (Array.isArray(list)) {
    known = true;
    nasStore.set(list as NasView[]);
  }
  return nasStore.get();
}

// True once the back end has said there is no NAS at all: then no folder is a NAS mirror.
export function noNasKnown(): boolean {
  return known && nasStore.get().length === 0;
}

export function resetNasForTests(): void {
  known = false;
  nasStore.set([]);
}

export async function refreshNas(): Promise<void> {
  await replaceWith('nas_list', {}).catch(() => {});
}

export interface NasForm {
  name: string;
  host: string;
  user: string;
  password: string;
  remember: boolean;
}

export const addNas = (f: NasForm) => replaceWith('nas_add', { ...f });
export const updateNas = (id: string, f: NasForm) => replaceWith('nas_update', { id, ...f });
export const removeNas = (id: string) => replaceWith('nas_remove', { id });
export const connectNas = (id: string, password: string | null = null) => replaceWith('nas_connect', { id, password });
export const setNasEnabled = (id: string, enabled: boolean) => replaceWith('nas_set_enabled', { id, enabled });

export function probeNas(host: string, user: string, password: string, id: string | null): Promise<string[]> {
  return invoke<string[]>('nas_probe', { host, user, password, id });
}

export function browseNas(id: string, path: string): Promise<BrowseAnswer> {
  return invoke<BrowseAnswer>('nas_browse', { id, path });
}

export function enabledNas(list: NasView[] = nasStore.get()): NasView[] {
  return list.filter((n) => n.enabled === true);
}

// ".../nas/<id>/rest" shows as "<NAS name> · rest" for a NAS in the list.
export function displayPath(path: string, list: NasView[] = nasStore.get()): string {
  const m = /(?:^|\/)nas\/([^/]+)(?:\/(.*))?$/.exec(path);
  if (!m) return path;
  const nas = list.find((n) => n.id === m[1]);
  if (!nas) return path;
  return m[2] ? `${nas.name} · ${m[2]}` : nas.name;
}

let listening = false;
export function listenNasChanges(): void {
  if (listening) return;
  listening = true;
  listen('nas-changed', () => void refreshNas()).catch(() => {
    listening = false;
  });
}
