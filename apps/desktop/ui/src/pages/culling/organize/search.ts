// Text search: which folders a search covers, the index status of that scope with the index
// built when photos are missing from it, the query with its pause before asking, and the
// merge of the hits with the scenes whose descriptions name the query.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, listen } from '../../../bridge/bridge';
import { ensurePacks } from '../../../stores/packs';
import { inBin, type Project } from '../../../stores/projects';

export interface SearchHit {
  path: string;
  name: string;
  thumb: string;
  width: number;
  height: number;
  score: number;
}

export interface SearchStatus {
  available: boolean;
  ready: number;
  total: number;
}

export const QUERY_PAUSE_MS = 250;

const takesPart = (p: Project) => p.search !== false;

// Inside a project: its folders when it takes part; on the home: every taking-part project
// that is not in the bin.
export function searchScope(project: Project | null, projects: readonly Project[], now = Date.now()): string[] {
  if (project) return takesPart(project) ? [...project.folders] : [];
  const dirs = new Set<string>();
  for (const p of projects) if (takesPart(p) && !inBin(p, now) && p.trashed === undefined) for (const d of p.folders) dirs.add(d);
  return [...dirs];
}

export interface SceneFacts {
  path: string;
  scene: number;
  score: number;
}

// The hits that are also scene matches first (hit order), then the scene matches the search
// missed (best first), then the other hits.
export function mergeSceneMatches<P extends SceneFacts>(query: string, hits: readonly SearchHit[], photos: readonly P[], sceneTexts: ReadonlyMap<number, string>): string[] {
  const paths = hits.map((h) => h.path);
  const q = query.trim().toLowerCase();
  // eslint-disable-next-line no-control-regex
  const long = q.length >= 3 || /[^\x00-\x7f]/.test(q);
  if (!long || sceneTexts.size === 0) return paths;
  const matches = photos.filter((p) => sceneTexts.get(p.scene)?.toLowerCase().includes(q));
  if (matches.length === 0) return paths;
  const matched = new Set(matches.map((p) => p.path));
  const hitSet = new Set(paths);
  const extra = matches.filter((p) => !hitSet.has(p.path)).sort((a, b) => b.score - a.score);
  return [...paths.filter((p) => matched.has(p)), ...extra.map((p) => p.path), ...paths.filter((p) => !matched.has(p))];
}

// Scopes being indexed now (with their recheck counter): never two runs of one scope at once.
const indexing = new Set<string>();

export interface SearchState {
  query: string;
  setQuery: (q: string) => void;
  hits: SearchHit[] | null;
  status: SearchStatus | null;
  progress: number | null;
  activate: () => Promise<void>;
}

// `indexAllowed` is false while a project is not yet analysed; `resetKey` clears the query
// when the active project changes.
export function useSearch(dirs: readonly string[], indexAllowed: boolean, resetKey: string | null): SearchState {
  const [query, setQuery] = useState('');
  const [hits, setHits] = useState<SearchHit[] | null>(null);
  const [status, setStatus] = useState<SearchStatus | null>(null);
  const [progress, setProgress] = useState<number | null>(null);
  const [recheck, setRecheck] = useState(0);
  const scope = dirs.join('\n');
  const statusRef = useRef(status);
  statusRef.current = status;

  const [shownKey, setShownKey] = useState(resetKey);
  if (shownKey !== resetKey) {
    setShownKey(resetKey);
    setQuery('');
  }

  useEffect(() => {
    if (!scope) {
      setStatus(null);
      return;
    }
    let live = true;
    const list = scope.split('\n');
    const ask = () => invoke<SearchStatus>('search_status', { dirs: list }).catch(() => null);
    void (async () => {
      const first = await ask();
      if (!live) return;
      setStatus(first);
      const key = `${scope}#${recheck}`;
      if (!first?.available || first.ready >= first.total || !indexAllowed || indexing.has(key)) return;
      indexing.add(key);
      setProgress(0);
      const stop = await listen<{ done: number; total: number }>('search-index-progress', (p) => {
        if (live) setProgress(p.total > 0 ? p.done / p.total : 1);
      }).catch(() => () => {});
      await invoke('search_index', { dirs: list }).catch(() => {});
      stop();
      indexing.delete(key);
      if (!live) return;
      setProgress(null);
      const again = await ask();
      if (live) setStatus(again);
    })();
    return () => {
      live = false;
    };
  }, [scope, recheck, indexAllowed]);

  useEffect(() => {
    const q = query.trim();
    if (!q || !scope) {
      setHits(null);
      return;
    }
    let live = true;
    const timer = setTimeout(() => {
      invoke<SearchHit[]>('search_photos', { dirs: scope.split('\n'), query: q }).then(
        (answer) => live && setHits(Array.isArray(answer) ? answer : []),
        () => live && setHits([]),
      );
    }, QUERY_PAUSE_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [query, scope]);

  const activate = useCallback(async () => {
    if (statusRef.current?.available) return;
    const answer = await ensurePacks(['search', 'standard']);
    if (answer !== 'cancelled') setRecheck((n) => n + 1);
  }, []);

  return { query, setQuery, hits: query.trim() ? hits : null, status, progress, activate };
}

