// The open project: its name and the way back, the probe and the analysis, and the wall
// once photos are known.
import { useState } from 'react';
import { Segmented } from '../../components/Segmented';
import { formatBytes } from '../../lib/format';
import { useT } from '../../i18n/i18n';
import { clearActiveProject, updateProject, type Project } from '../../stores/projects';
import { readLayout, writeKey } from '../../stores/storage';
import { readSort, SORT_ORDERS } from './wall/photo';
import { CullWall } from './CullWall';
import { useProjectScan } from './useProjectScan';
import '../../styles/wall.css';

export function OpenProject({ project }: { project: Project }) {
  const { t, locale } = useT();
  const scan = useProjectScan(project);
  const { phase } = scan;
  const [stored, setStored] = useState(readLayout);
  // Single and compare come with the workspace's own views; the wall stands in until then.
  const layout = stored === 'grid' ? 'grid' : 'justified';
  const chooseLayout = (v: 'justified' | 'grid') => {
    writeKey('zl.layout', v);
    setStored(v);
  };
  return (
    <div className="open-project" data-testid="open-project" data-phase={phase}>
      <header className="project-bar">
        <button onClick={clearActiveProject}>{t('home.back')}</button>
        <h1>{project.name}</h1>
        {(phase === 'done' || phase === 'scanning') && <span className="muted">{t('cull.photoCount', { count: phase === 'done' ? scan.photos.length : scan.files.length })}</span>}
        <span className="bar-gap" />
        {phase === 'done' && (
          <Segmented
            label={t('cull.sortAria')}
            value={readSort(project.sort)}
            choices={SORT_ORDERS.map((v) => ({ value: v, label: t(`cull.sort.${v}`) }))}
            onChange={(v) => updateProject(project.id, { sort: v })}
          />
        )}
        <Segmented
          label={t('cull.layoutAria')}
          value={layout}
          choices={(['justified', 'grid'] as const).map((v) => ({ value: v, label: t(`cull.layout.${v}`) }))}
          onChange={chooseLayout}
        />
      </header>
      {scan.error && (
        <p className="error-line" role="alert">
          {t(scan.error, undefined, scan.error)}
        </p>
      )}
      {(phase === 'probing' || phase === 'loading') && <p className="muted project-note">{t(phase === 'probing' ? 'cull.probing' : 'cull.loading')}</p>}
      {phase === 'ready' && (
        <div className="project-note">
          <p>{t('cull.readyMeta', { count: scan.files.length, size: formatBytes(locale, scan.bytes) })}</p>
          <button className="primary" onClick={scan.start}>
            {t('cull.start')}
          </button>
        </div>
      )}
      {(phase === 'done' || phase === 'scanning') && <CullWall scan={scan} sort={project.sort} layout={layout} />}
    </div>
  );
}
