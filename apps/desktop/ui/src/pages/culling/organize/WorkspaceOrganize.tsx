// The organize menu as the workspace's toolbar holds it, once the project is analysed.
import { useWorkspace, retryProject } from '../workspace/state';
import { OrganizeMenu } from './OrganizeMenu';

const NO_STARS: Record<string, number> = {};

export function WorkspaceOrganize() {
  const phase = useWorkspace((s) => s.phase);
  const project = useWorkspace((s) => s.project);
  const photos = useWorkspace((s) => s.photos);
  const decisions = useWorkspace((s) => s.decisions);
  const offline = useWorkspace((s) => s.offline !== null);
  if (phase !== 'done' || !project) return null;
  // Once a dialog did something the project is probed again: trashed photos leave the list
  // and written files are read anew.
  return <OrganizeMenu project={project} photos={photos} decisions={decisions} stars={project.stars ?? NO_STARS} nasOffline={offline} onAfter={retryProject} />;
}
