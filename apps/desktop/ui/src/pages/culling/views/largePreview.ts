// The large previews the single and compare views (and the viewer) draw over the thumbnail:
// one `large_preview` request per path and size for as long as the page is loaded, a failure
// remembered as none so a broken file is not asked again on every redraw.
import { useEffect, useState } from 'react';
import { fileUrl, invoke } from '../../../bridge/bridge';

const keyOf = (path: string, full: boolean) => (full ? 'f:' : 'p:') + path;

const pending = new Map<string, Promise<string | null>>();
const loaded = new Map<string, string | null>();
const waiting = new Map<string, Set<() => void>>();

function settle(key: string, address: string | null) {
  loaded.set(key, address);
  pending.delete(key);
  for (const w of waiting.get(key) ?? []) w();
  waiting.delete(key);
}

export function requestPreview(path: string, full: boolean): Promise<string | null> {
  const key = keyOf(path, full);
  if (loaded.has(key)) return Promise.resolve(loaded.get(key)!);
  let p = pending.get(key);
  if (!p) {
    p = invoke<string>('large_preview', { path, full }).then(
      (file) => {
        const address = typeof file === 'string' && file ? fileUrl(file) : null;
        settle(key, address);
        return address;
      },
      () => {
        settle(key, null);
        return null;
      },
    );
    pending.set(key, p);
  }
  return p;
}

// After a rotation the stored previews show the old orientation.
export function dropPreview(path: string): void {
  for (const full of [false, true]) {
    loaded.delete(keyOf(path, full));
    pending.delete(keyOf(path, full));
  }
}

export function prefetchPreviews(paths: readonly string[]): void {
  for (const p of paths) if (!loaded.has(keyOf(p, false)) && !pending.has(keyOf(p, false))) void requestPreview(p, false);
}

// The loaded address of the path's preview, or null until it is there (or when it failed).
// Requests it when enabled; a disabled call only reads what is already known.
export function useLargePreview(path: string | null, enabled: boolean, full = false): string | null {
  const key = path === null ? '' : keyOf(path, full);
  const [, bump] = useState(0);
  useEffect(() => {
    if (path === null || !enabled || loaded.has(key)) return;
    let live = true;
    const w = () => live && bump((n) => n + 1);
    let set = waiting.get(key);
    if (!set) waiting.set(key, (set = new Set()));
    set.add(w);
    void requestPreview(path, full);
    return () => {
      live = false;
      set.delete(w);
    };
  }, [path, enabled, full, key]);
  return path === null ? null : (loaded.get(key) ?? null);
}

export function resetPreviewsForTests(): void {
  pending.clear();
  loaded.clear();
  waiting.clear();
}
