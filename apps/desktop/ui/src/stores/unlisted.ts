// The folders that a project's workspace last found it could not read, by project, for this
// run: the projects home shows them on the cards beside what it asks of the projects' folders
// themselves, which does not reach the folders below them.
import type { Unlisted } from '../lib/errors';
import { createStore } from './store';

export const seenUnlisted = createStore<ReadonlyMap<string, readonly Unlisted[]>>(new Map());

export function noteUnlisted(id: string, list: readonly Unlisted[]): void {
  const now = seenUnlisted.get();
  if (!now.has(id) && list.length === 0) return;
  const next = new Map(now);
  if (list.length > 0) next.set(id, list);
  else next.delete(id);
  seenUnlisted.set(next);
}
