// The projects home as the workspace shows it: the running analysis, the finished one and
// the shares that did not answer a project's reading come from the workspace's state, and a photo picked among the search hits is selected
// once its project has been opened and its analysis shown.
import { useEffect } from 'react';
import { setActive } from '../../stores/projects';
import { useStore } from '../../stores/store';
import { selectPath, unansweredShares, useWorkspace } from '../culling/workspace/state';
import { ProjectsHome } from './ProjectsHome';

let pendingPick: { id: string; path: string } | null = null;

export function pickFromHome(id: string, path: string): void {
  pendingPick = { id, path };
  setActive(id);
}

// Selects the picked photo when its project reaches the analysed list; another project
// dropping the pick.
export function usePendingPick(): void {
  const project = useWorkspace((s) => s.project);
  const phase = useWorkspace((s) => s.phase);
  const photos = useWorkspace((s) => s.photos);
  useEffect(() => {
    if (!pendingPick || !project) return;
    if (project.id !== pendingPick.id) {
      pendingPick = null;
      return;
    }
    if (phase !== 'done') return;
    const { path } = pendingPick;
    pendingPick = null;
    if (photos.some((p) => p.path === path)) selectPath(path);
  }, [project, phase, photos]);
}

export function HomeScreen() {
  const running = useWorkspace((s) => s.running);
  const progress = useWorkspace((s) => s.progress);
  const backgroundDone = useWorkspace((s) => s.backgroundDone);
  const unanswered = useStore(unansweredShares);
  return (
    <ProjectsHome
      running={running ? { id: running.id, done: progress.done, total: progress.total } : null}
      unanswered={unanswered}
      backgroundDone={backgroundDone}
      onPickHit={pickFromHome}
    />
  );
}
