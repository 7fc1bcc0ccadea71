// Which project folders are there but cannot be read now (no permission, a failing disk, a
// share whose connection is gone), for the projects home's cards. Only each folder itself is
// tried, not what lies below it; a project's workspace tells of those once it lists them.
import { invoke } from '../../bridge/bridge';
import type { Unlisted } from '../../lib/errors';
import type { Project } from '../../stores/projects';
import { useFolderQuestion } from './homeState';

const NONE_UNLISTED: ReadonlyMap<string, string> = new Map();

// Why each of these projects' folders cannot be read, by folder, asked as the home asks which
// are missing. A failed question (a share that does not answer among them, say) marks nothing:
// the cards' other line tells of those.
export function useUnlistedFolders(projects: readonly Project[]): ReadonlyMap<string, string> {
  const key = [...new Set(projects.filter((p) => p.trashed === undefined).flatMap((p) => p.folders))].sort().join('\n');
  return useFolderQuestion(
    key,
    async (paths): Promise<ReadonlyMap<string, string>> => {
      const found = await invoke<Unlisted[]>('unlisted_folders', { paths });
      const out = new Map<string, string>();
      for (const u of Array.isArray(found) ? found : []) if (u && typeof u.path === 'string') out.set(u.path, String(u.reason));
      return out;
    },
    NONE_UNLISTED,
  );
}

// Why the first of the project's folders that cannot be read cannot be; null when all can.
export function unlistedReasonOf(p: Project, unlisted: ReadonlyMap<string, string>): string | null {
  for (const f of p.folders) {
    const reason = unlisted.get(f);
    if (reason !== undefined) return reason;
  }
  return null;
}
