// The large previews of the single view, the compare view and the viewer, kept for the page's
// life: one request per photo and size, failures included, so a photo that has no preview is
// not asked for again on every step.
import { useEffect, useSyncExternalStore } from 'react';
import { fileUrl, invoke } from '../../../bridge/bridge';

const pending = new Map<string, Promise<string | null>>();
// key -> the page's address of the answered file, or null after a failure.
const loaded = new Map<string, string | null>();
const listeners = new Set<() => void>();
let version = 0;

export const previewKey = (path: string, full: boolean) => (full ? 'f:' : 'p:') + path;

function notify(): void {
  version += 1;
  for (const l of [...listeners]) l();
}

export function requestPreview(path: string, full: boolean): Promise<string | null> {
  const key = previewKey(path, full);
  if (loaded.has(key)) return Promise.resolve(loaded.get(key) ?? null);
  const known = pending.get(key);
  if (known) return known;
  const asked: Promise<string | null> = invoke<string>('large_preview', { path, full }).then(
    (answer) => (typeof answer === 'string' && answer ? fileUrl(answer) : null),
    () => null,
  );
  const settled = asked.then((address) => {
    // A rotation dropped the path meanwhile: this answer shows the old orientation.
    if (pending.get(key) !== settled) return address;
    pending.delete(key);
    loaded.set(key, address);
    notify();
    return address;
  });
  pending.set(key, settled);
  return settled;
}

export function dropPreview(path: string): void {
  for (const full of [false, true]) {
    const key = previewKey(path, full);
    pending.delete(key);
    loaded.delete(key);
  }
  notify();
}

// Prefetches run one at a time, and a newer list replaces what is still waiting of an older
// one. Each is a whole decode of a camera file: a viewer stepped on quickly would otherwise pile
// up builds for photos left long ago, and the work the shown photo needs now (its detail crop)
// would wait behind all of them.
// A build that takes longer than this no longer holds the next one back (it still answers
// its own request when it is done).
export const PREFETCH_PATIENCE_MS = 20_000;
let waiting: string[] = [];
let turns = 0;
let prefetching = 0; // the turn of the build that runs, 0 for none

function nextPrefetch(): void {
  if (prefetching) return;
  for (let path = waiting.shift(); path !== undefined; path = waiting.shift()) {
    const key = previewKey(path, false);
    if (loaded.has(key) || pending.has(key)) continue;
    const turn = ++turns;
    prefetching = turn;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const patience = new Promise<void>((resolve) => (timer = setTimeout(resolve, PREFETCH_PATIENCE_MS)));
    void Promise.race([requestPreview(path, false), patience]).then(() => {
      clearTimeout(timer);
      if (prefetching !== turn) return;
      prefetching = 0;
      nextPrefetch();
    });
    return;
  }
}

export function prefetchPreviews(paths: readonly string[]): void {
  waiting = [...paths];
  nextPrefetch();
}

export function loadedPreview(path: string, full: boolean): string | null | undefined {
  return loaded.get(previewKey(path, full));
}

// The paths at +1, −1, +2, −2 and +3 of the navigation list, the likeliest next steps first.
export function prefetchOrder(nav: readonly string[], index: number): string[] {
  const out: string[] = [];
  for (const d of [1, -1, 2, -2, 3]) {
    const p = nav[index + d];
    if (p !== undefined) out.push(p);
  }
  return out;
}

function subscribe(l: () => void): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

// The loaded address when known; when enabled and not yet asked, asks and follows it.
export function usePreview(path: string | null, enabled: boolean, full = false): string | null {
  // Every change of the cache looks again, so a preview dropped by a turn is asked anew.
  const seen = useSyncExternalStore(subscribe, () => version);
  const key = path ? previewKey(path, full) : null;
  useEffect(() => {
    if (path && enabled && key && !loaded.has(key) && !pending.has(key)) void requestPreview(path, full);
  }, [path, enabled, full, key, seen]);
  return key ? (loaded.get(key) ?? null) : null;
}

export function resetPreviewsForTests(): void {
  waiting = [];
  prefetching = 0;
  pending.clear();
  loaded.clear();
  notify();
}
