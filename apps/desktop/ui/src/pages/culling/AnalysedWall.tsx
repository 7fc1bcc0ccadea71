// An analysed project's photos on the wall, with the sort and layout switches, until the
// workspace's toolbar takes over.
import { useState } from 'react';
import { Segmented } from '../../components/Segmented';
import { useT } from '../../i18n/i18n';
import { clearActiveProject, updateProject, type Project } from '../../stores/projects';
import { readLayout, writeKey } from '../../stores/storage';
import { CullWall } from './CullWall';
import type { ProjectScan } from './useProjectScan';
import { readSort, SORT_ORDERS, type Photo } from './wall/photo';
import '../../styles/wall.css';

const NONE = new Map();

export function AnalysedWall({ project, photos }: { project: Project; photos: Photo[] }) {
  const { t } = useT();
  const [stored, setStored] = useState(readLayout);
  // Single and compare come with the workspace's own views; the wall stands in until then.
  const layout = stored === 'grid' ? 'grid' : 'justified';
  const chooseLayout = (v: 'justified' | 'grid') => {
    writeKey('zl.layout', v);
    setStored(v);
  };
  const [scan] = useState<ProjectScan>(() => ({ phase: 'done', files: [], bytes: 0, photos, arrived: NONE, stages: NONE, error: null, start: () => {} }));
  return (
    <div className="wall-page" data-testid="open-project" data-phase="done">
      <header className="project-bar">
        <button onClick={clearActiveProject}>{t('home.back')}</button>
        <h1>{project.name}</h1>
        <span className="muted">{t('cull.photoCount', { count: photos.length })}</span>
        <span className="bar-gap" />
        <Segmented
          label={t('cull.sortAria')}
          value={readSort(project.sort)}
          choices={SORT_ORDERS.map((v) => ({ value: v, label: t(`cull.sort.${v}`) }))}
          onChange={(v) => updateProject(project.id, { sort: v })}
        />
        <Segmented
          label={t('cull.layoutAria')}
          value={layout}
          choices={(['justified', 'grid'] as const).map((v) => ({ value: v, label: t(`cull.layout.${v}`) }))}
          onChange={chooseLayout}
        />
      </header>
      <CullWall scan={scan} sort={project.sort} layout={layout} />
    </div>
  );
}
