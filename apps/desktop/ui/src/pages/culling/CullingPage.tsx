// The cull module: the first-run screen with no projects, the projects home with no open
// project, and the open project.
import { useT } from '../../i18n/i18n';
import { newProjectFromFolder, openSamples, projectsStore } from '../../stores/projects';
import { useStore } from '../../stores/store';
import { LoadNotice } from '../projects/LoadNotice';
import '../../styles/projects.css';
import { ProjectsHome } from '../projects/ProjectsHome';
import { OpenProject } from './OpenProject';

function FirstRun() {
  const { t, list } = useT();
  return (
    <div className="empty-state" data-testid="culling">
      <div>
        <LoadNotice />
        <h1>{t('cull.landing')}</h1>
        <p>{t('cull.emptyBody')}</p>
        <ol>
          {list('cull.steps').map((s) => (
            <li key={s}>{s}</li>
          ))}
        </ol>
        <div className="row-buttons">
          <button className="primary" onClick={() => void newProjectFromFolder()}>
            {t('cull.newProjectBtn')}
          </button>
          <button onClick={() => void openSamples(t('cull.sampleName'))}>{t('cull.trySamples')}</button>
        </div>
      </div>
    </div>
  );
}

export function CullingPage() {
  const { projects, activeId } = useStore(projectsStore);
  const active = projects.find((p) => p.id === activeId);
  if (active) return <OpenProject project={active} />;
  if (projects.length === 0) return <FirstRun />;
  return <ProjectsHome />;
}
