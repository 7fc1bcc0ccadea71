// Model packs: the list the back end reports, and the one download prompt that asks for
// missing packs, downloads them with progress and resolves its caller's request.
import { invoke, listen } from '../bridge/bridge';
import { errorText, isCancelled } from '../lib/errors';
import { createStore } from './store';

// The packs in the back end's order.
export const PACK_IDS = ['standard', 'high', 'ultra', 'search', 'eyes', 'faces', 'scenetext'] as const;

export interface PackStatus {
  id: string;
  installed: boolean;
  bundled: boolean;
  bytes: number;
  // false when this build cannot get a file the pack needs; then why ("unverified", "nosource")
  available?: boolean;
  reason?: string;
  // While it is not installed: the models folder, the files it still needs there, and the
  // files of its there that are not the model list's, with why ("sha256", "unreadable").
  folder?: string;
  needs?: { file: string; size: number }[];
  refused?: { file: string; why: string; size: number; listed: number }[];
}

export type PromptResult = 'ready' | 'downloaded' | 'cancelled' | 'standard';
// "unavailable": a pack asked for cannot be had in this build; nothing is offered to download.
export type Phase = 'ask' | 'downloading' | 'error' | 'unavailable';

export interface Prompt {
  id: string; // a pack id, or "bundle"
  ids: string[];
  sizes: number[];
  phase: Phase;
  bytes: number;
  done: number;
  total: number;
  speed: number;
  stage: string;
  retry: number;
  error: string;
  hidden: boolean;
  offerStandard: boolean;
  // The pack list itself could not be read: trying again asks for it anew.
  statusFailed: boolean;
}

export interface PackState {
  packs: PackStatus[];
  prompt: Prompt | null;
  // The packs whose download failed in this visit: the settings then say how to put their
  // files in place by hand.
  failed: string[];
}

export const packStore = createStore<PackState>({ packs: [], prompt: null, failed: [] });

let resolver: ((r: PromptResult) => void) | null = null;
let queue: Promise<unknown> = Promise.resolve();
let base = 0; // bytes of the bundle's packs already finished
let progressListening = false;

function setPrompt(prompt: Prompt | null): void {
  packStore.update((s) => ({ ...s, prompt }));
}

function patchPrompt(current: Prompt, patch: Partial<Prompt>): Prompt | null {
  if (packStore.get().prompt !== current) return null;
  const next = { ...current, ...patch };
  setPrompt(next);
  return next;
}

// Answers the pack list, or the failure text of packs_status; a failure keeps the last list.
async function refreshStatus(): Promise<{ ok: true } | { ok: false; error: string }> {
  try {
    const packs = await invoke<PackStatus[]>('packs_status');
    if (Array.isArray(packs)) packStore.update((s) => ({ ...s, packs }));
    return { ok: true };
  } catch (e) {
    return { ok: false, error: errorText(e) };
  }
}

export function refreshPacks(): Promise<unknown> {
  return refreshStatus();
}

export function isInstalled(id: string): boolean {
  return packStore.get().packs.some((p) => p.id === id && p.installed);
}

// Why a pack that is not installed cannot be had in this build ("unverified", "nosource"),
// or null when it can be downloaded (or is there, or its state is not known yet).
export function unavailableReason(id: string): string | null {
  const p = packStore.get().packs.find((x) => x.id === id);
  if (!p || p.installed || p.available !== false) return null;
  return p.reason || 'nosource';
}

export function isAvailable(id: string): boolean {
  return unavailableReason(id) === null;
}

function missingOf(ids: string[]): string[] {
  const packs = packStore.get().packs;
  if (packs.length === 0) return [];
  return [...new Set(ids)].filter((id) => !packs.find((p) => p.id === id)?.installed);
}

function finish(result: PromptResult): void {
  const r = resolver;
  resolver = null;
  setPrompt(null);
  r?.(result);
}

function blank(id: string, ids: string[], offerStandard: boolean): Prompt {
  return {
    id,
    ids,
    sizes: [],
    phase: 'ask',
    bytes: 0,
    done: 0,
    total: 0,
    speed: 0,
    stage: '',
    retry: 0,
    error: '',
    hidden: false,
    offerStandard: offerStandard && ids.some((i) => i === 'high' || i === 'ultra'),
    statusFailed: false,
  };
}

// Opens the prompt for the missing packs: "ask" with their sizes, or "error"; or, when one
// of them cannot be had in this build, "unavailable", which offers no download at all.
async function openFor(missing: string[], offerStandard: boolean): Promise<void> {
  const id = missing.length === 1 ? missing[0]! : 'bundle';
  const prompt = blank(id, missing, offerStandard);
  if (missing.some((m) => !isAvailable(m))) {
    setPrompt({ ...prompt, phase: 'unavailable' });
    return;
  }
  try {
    const sizes = await Promise.all(missing.map((m) => invoke<number>('pack_size', { id: m })));
    const bytes = sizes.reduce((a, b) => a + b, 0);
    setPrompt({ ...prompt, sizes, bytes, total: bytes });
  } catch (e) {
    setPrompt({ ...prompt, phase: 'error', error: errorText(e) });
  }
}

async function runRequest(ids: string[], offerStandard: boolean): Promise<PromptResult> {
  const status = await refreshStatus();
  if (!status.ok) {
    // Without the pack list nothing can say the models are there: ask the user, don't
    // let the caller go on as if they were.
    const prompt = blank(ids.length === 1 ? ids[0]! : 'bundle', [...new Set(ids)], offerStandard);
    return new Promise<PromptResult>((resolve) => {
      resolver = resolve;
      setPrompt({ ...prompt, phase: 'error', error: status.error, statusFailed: true });
    });
  }
  const missing = missingOf(ids);
  if (missing.length === 0) return 'ready';
  return new Promise<PromptResult>((resolve) => {
    resolver = resolve;
    void openFor(missing, offerStandard);
  });
}

export async function ensurePacks(ids: string[], offerStandard = false): Promise<PromptResult> {
  const status = await refreshStatus();
  if (status.ok && missingOf(ids).length === 0) return 'ready';
  const current = packStore.get().prompt;
  if (current?.hidden) patchPrompt(current, { hidden: false });
  const turn = queue.then(() => runRequest(ids, offerStandard));
  queue = turn.catch(() => undefined);
  return turn;
}

export function ensurePack(id: string, offerStandard = false): Promise<PromptResult> {
  return ensurePacks([id], offerStandard);
}

interface ModelProgress {
  done?: number;
  total?: number;
  speed?: number;
  stage?: string;
  retry?: number;
}

function onProgress(p: ModelProgress): void {
  const prompt = packStore.get().prompt;
  if (!prompt || prompt.phase !== 'downloading') return;
  const done = p.done ?? 0;
  const bundle = prompt.id === 'bundle';
  setPrompt({
    ...prompt,
    done: bundle ? Math.min(prompt.bytes, base + done) : done,
    total: bundle ? prompt.bytes : (p.total ?? 0),
    speed: p.speed ?? 0,
    stage: p.stage ?? '',
    retry: p.retry ?? 0,
  });
}

async function listenProgress(): Promise<void> {
  if (progressListening) return;
  progressListening = true;
  try {
    await listen<ModelProgress>('model-progress', onProgress);
  } catch {
    progressListening = false; // tried again at the next start
  }
}

export async function startDownload(): Promise<void> {
  let prompt = packStore.get().prompt;
  if (!prompt || prompt.phase === 'downloading' || prompt.phase === 'unavailable') return;
  if (prompt.statusFailed) {
    // Try the pack list again; it decides what is missing.
    const status = await refreshStatus();
    if (!status.ok) {
      patchPrompt(prompt, { error: status.error });
      return;
    }
    const missing = missingOf(prompt.ids);
    if (missing.length === 0) return finish('ready');
    return openFor(missing, prompt.offerStandard);
  }
  await listenProgress();
  prompt = patchPrompt(prompt, { phase: 'downloading', done: 0, speed: 0, stage: 'connecting', retry: 0, error: '' });
  if (!prompt) return;
  const ids = prompt.ids;
  const earlier = prompt.sizes;
  const sizes = await Promise.all(
    ids.map((id, i) => invoke<number>('pack_size', { id }).catch(() => earlier[i] ?? 0)),
  );
  const sum = sizes.reduce((a, b) => a + b, 0);
  const now = packStore.get().prompt;
  if (sum > 0 && now === prompt && now.phase === 'downloading') {
    patchPrompt(now, { bytes: sum, total: sum, sizes });
  }
  base = 0;
  try {
    for (let i = 0; i < ids.length; i++) {
      await invoke('pack_download', { id: ids[i] });
      base += sizes[i] ?? 0;
    }
  } catch (e) {
    const text = errorText(e);
    if (isCancelled(text)) return finish('cancelled');
    const current = packStore.get().prompt;
    packStore.update((s) => ({ ...s, failed: [...new Set([...s.failed, ...ids])] }));
    if (current) setPrompt({ ...current, phase: 'error', error: text, speed: 0, stage: '', retry: 0, hidden: false });
    return;
  }
  await refreshStatus();
  finish('downloaded');
}

export function hidePrompt(): void {
  const p = packStore.get().prompt;
  if (p && p.phase === 'downloading') patchPrompt(p, { hidden: true });
}

export function showPrompt(): void {
  const p = packStore.get().prompt;
  if (p) patchPrompt(p, { hidden: false });
}

// While downloading it stops the download, which then ends as "cancelled".
export function cancelPrompt(): void {
  const p = packStore.get().prompt;
  if (!p) return;
  if (p.phase === 'downloading') {
    invoke('pack_cancel').catch(() => {});
    return;
  }
  finish('cancelled');
}

export function chooseStandard(): void {
  if (packStore.get().prompt) finish('standard');
}

// Closing the dialog: hides a running download, cancels anything else.
export function closePrompt(): void {
  const p = packStore.get().prompt;
  if (p?.phase === 'downloading') hidePrompt();
  else cancelPrompt();
}

export async function removePack(id: string): Promise<void> {
  try {
    await invoke('pack_remove', { id });
  } finally {
    await refreshStatus();
  }
}

export function resetPacksForTests(): void {
  resolver?.('cancelled');
  resolver = null;
  queue = Promise.resolve();
  base = 0;
  progressListening = false;
  packStore.set({ packs: [], prompt: null, failed: [] });
}
