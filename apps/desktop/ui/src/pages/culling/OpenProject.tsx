// The open project until the workspace takes over: its name, folders and the way back.
import { useT } from '../../i18n/i18n';
import { clearActiveProject, type Project } from '../../stores/projects';

export function OpenProject({ project }: { project: Project }) {
  const { t } = useT();
  return (
    <div className="page" data-testid="open-project">
      <button onClick={clearActiveProject}>{t('home.back')}</button>
      <h1>{project.name}</h1>
      <ul className="folders">
        {project.folders.map((f) => (
          <li key={f}>{f}</li>
        ))}
      </ul>
    </div>
  );
}
