// What the projects home shows beside the cards: the search hits grouped by the project
// they belong to, and which project folders cannot be reached now (an unplugged drive, a
// share that is not mounted).
import { useEffect, useState } from 'react';
import { invoke } from '../../bridge/bridge';
import type { Project } from '../../stores/projects';
import type { SearchHit } from '../culling/organize/search';

export const HITS_PER_PROJECT = 60;

export interface HitGroup {
  project: Project;
  hits: SearchHit[];
  // Every hit of the project, also those past the shown ones.
  total: number;
}

const bare = (dir: string) => (dir.length > 1 ? dir.replace(/\/+$/, '') : dir);

// A hit belongs to the first project, in list order, with a folder that, followed by "/",
// begins its path; hits of no project are dropped.
export function groupHits(hits: readonly SearchHit[], projects: readonly Project[]): HitGroup[] {
  const prefixes = projects.map((p) => p.folders.map((f) => `${bare(f)}/`));
  const groups = new Map<number, HitGroup>();
  for (const hit of hits) {
    const at = prefixes.findIndex((list) => list.some((pre) => hit.path.startsWith(pre)));
    if (at < 0) continue;
    let g = groups.get(at);
    if (!g) groups.set(at, (g = { project: projects[at]!, hits: [], total: 0 }));
    g.total += 1;
    if (g.hits.length < HITS_PER_PROJECT) g.hits.push(hit);
  }
  return [...groups.entries()].sort((a, b) => a[0] - b[0]).map(([, g]) => g);
}

// The folders of these projects that are not there now, asked once per list of folders and
// again when the window comes back to the front. A failed question shows nothing as missing:
// a project is never marked gone on a guess.
export function useMissingFolders(projects: readonly Project[]): ReadonlySet<string> {
  const key = [...new Set(projects.flatMap((p) => p.folders))].sort().join('\n');
  const [missing, setMissing] = useState<ReadonlySet<string>>(new Set());
  useEffect(() => {
    if (!key) {
      setMissing(new Set());
      return;
    }
    let live = true;
    const dirs = key.split('\n');
    const ask = () =>
      invoke<string[]>('dropped_folders', { paths: dirs }).then(
        (there) => {
          if (!live || !Array.isArray(there)) return;
          const found = new Set(there.map(bare));
          setMissing(new Set(dirs.filter((d) => !found.has(bare(d)))));
        },
        () => {},
      );
    void ask();
    window.addEventListener('focus', ask);
    return () => {
      live = false;
      window.removeEventListener('focus', ask);
    };
  }, [key]);
  return missing;
}

// "all" when none of the project's folders is there, "some" when only part of them is.
export function folderState(p: Project, missing: ReadonlySet<string>): 'all' | 'some' | null {
  const gone = p.folders.filter((f) => missing.has(f)).length;
  if (gone === 0) return null;
  return gone === p.folders.length ? 'all' : 'some';
}
