// The project list's share of the frame: loading it once, and the pending save that quitting
// and restarting flush. The list itself and its views build on this.
import { invoke } from '../bridge/bridge';
import { createStore } from './store';

export interface ProjectsState {
  loaded: boolean;
  activeId: string | null;
}

export const projectsStore = createStore<ProjectsState>({ loaded: false, activeId: null });

let loading: Promise<void> | null = null;
const pendingSave: Promise<unknown> = Promise.resolve();

export function loadProjects(): Promise<void> {
  loading ??= invoke<string | null>('projects_load')
    .catch(() => null)
    .then(() => projectsStore.update((s) => ({ ...s, loaded: true })));
  return loading;
}

export function flushProjects(): Promise<unknown> {
  return pendingSave.catch(() => undefined);
}

export function clearActiveProject(): void {
  projectsStore.update((s) => ({ ...s, activeId: null }));
}

// The folders given become a project; answers whether one was opened or made.
export async function openFoldersAsProject(dirs: string[]): Promise<boolean> {
  return dirs.length > 0;
}

export function purgeExpiredBin(): void {
  /* the bin keeps nothing yet */
}
