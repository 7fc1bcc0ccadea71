// What the projects home shows beside the cards: the search hits grouped by the project
// they belong to, and which project folders cannot be reached now (an unplugged drive, a
// share that is not mounted).
import { useEffect, useState } from 'react';
import { invoke } from '../../bridge/bridge';
import { errorClass, errorText } from '../../lib/errors';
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

// The folders asked without a bound, each with whom to tell when its share answers.
const waitingOn = new Map<string, Set<(there: string[]) => void>>();

// Which of the folders are there: a look that the back end answers within a few seconds
// even on a share that does not answer, and then each folder is asked on its own, so that
// only those on that share count as not there. Any other failure fails the question. A
// folder on such a share is asked once more without that bound, and `late` hears of it
// when its share answers at last.
async function thereNow(dirs: string[], late: (there: string[]) => void): Promise<Set<string>> {
  const waitFor = (d: string) => {
    // One wait per folder, however often the window comes back to the front meanwhile.
    const heard = waitingOn.get(d);
    if (heard) return void heard.add(late);
    const all = new Set([late]);
    waitingOn.set(d, all);
    void invoke<string[]>('dropped_folders', { paths: [d], wait: true })
      .then(
        (there) => {
          if (Array.isArray(there)) for (const tell of all) tell(there.map(bare));
        },
        () => {},
      )
      .finally(() => waitingOn.delete(d));
  };
  try {
    const there = await invoke<string[]>('dropped_folders', { paths: dirs });
    if (!Array.isArray(there)) throw new Error('not a list');
    return new Set(there.map(bare));
  } catch (e) {
    if (errorClass(errorText(e)) !== 'stalled') throw e;
    if (dirs.length === 1) {
      waitFor(dirs[0]!);
      return new Set();
    }
  }
  const found = new Set<string>();
  await Promise.all(
    dirs.map((d) =>
      invoke<string[]>('dropped_folders', { paths: [d] }).then(
        (there) => {
          if (Array.isArray(there)) for (const f of there) found.add(bare(f));
        },
        (e) => {
          // Only a share that does not answer marks a folder: any other failure is no sign.
          if (errorClass(errorText(e)) !== 'stalled') found.add(bare(d));
          else waitFor(d);
        },
      ),
    ),
  );
  return found;
}

// What `question` answers of the folders (the lines of `key`), asked once per list of folders
// and again when the window comes back to the front; `none` while there are none. A failed
// question keeps the last answer; `update` changes the answer later, while it is still shown.
export function useFolderQuestion<T>(
  key: string,
  question: (dirs: string[], update: (change: (now: T) => T) => void) => Promise<T>,
  none: T,
): T {
  const [answer, setAnswer] = useState<T>(none);
  useEffect(() => {
    if (!key) {
      setAnswer(none);
      return;
    }
    let live = true;
    const update = (change: (now: T) => T) => {
      if (live) setAnswer(change);
    };
    const ask = () =>
      question(key.split('\n'), update).then(
        (found) => {
          if (live) setAnswer(found);
        },
        () => {},
      );
    void ask();
    window.addEventListener('focus', ask);
    return () => {
      live = false;
      window.removeEventListener('focus', ask);
    };
    // The question and its empty answer are the caller's fixed ones; only the folders change.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  return answer;
}

const NONE_MISSING: ReadonlySet<string> = new Set();

// The folders of these projects that are not there now. A failed question shows nothing as
// missing (a project is never marked gone on a guess); a share that does not answer is no
// guess, and a folder on it that is there once the share answers is no longer marked.
export function useMissingFolders(projects: readonly Project[]): ReadonlySet<string> {
  const key = [...new Set(projects.flatMap((p) => p.folders))].sort().join('\n');
  return useFolderQuestion(
    key,
    async (dirs, update): Promise<ReadonlySet<string>> => {
      const late = (there: string[]) => update((now) => new Set([...now].filter((d) => !there.includes(bare(d)))));
      const found = await thereNow(dirs, late);
      return new Set(dirs.filter((d) => !found.has(bare(d))));
    },
    NONE_MISSING,
  );
}

// "all" when none of the project's folders is there, "some" when only part of them is.
export function folderState(p: Project, missing: ReadonlySet<string>): 'all' | 'some' | null {
  const gone = p.folders.filter((f) => missing.has(f)).length;
  if (gone === 0) return null;
  return gone === p.folders.length ? 'all' : 'some';
}
