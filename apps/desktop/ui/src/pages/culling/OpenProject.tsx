// The open project until the workspace takes over: it looks through the folders, shows the
// ready screen, and starts the analysis once the models are there.
import { useCallback, useEffect, useState } from 'react';
import { invoke } from '../../bridge/bridge';
import { useT } from '../../i18n/i18n';
import { errorMessage, errorText } from '../../lib/errors';
import { ensurePack } from '../../stores/packs';
import { pickFolder } from '../../stores/picker';
import { clearActiveProject, updateProject, type Project } from '../../stores/projects';
import { getSettings } from '../../stores/settings';
import { ProjectSettingsDialog } from './ProjectSettingsDialog';
import { ReadyStage, type ReadyInfo } from './ReadyStage';
import '../../styles/ready.css';

interface Probe {
  files: { path: string; cached: boolean }[];
  bytes: number;
  uncached: number;
  offline: boolean;
}

type Phase = { at: 'probing' } | { at: 'ready'; ready: ReadyInfo } | { at: 'empty' } | { at: 'analyzing' } | { at: 'error'; text: string };

const options = () => {
  const s = getSettings();
  return { compute: s.compute, quality: s.tier ?? s.quality };
};

export function OpenProject({ project }: { project: Project }) {
  const { t, locale } = useT();
  const [phase, setPhase] = useState<Phase>({ at: 'probing' });
  const [waiting, setWaiting] = useState(false);
  const [settings, setSettings] = useState(false);
  const dirs = project.folders.join('\n');

  const probe = useCallback(async (folders: string[], id: string) => {
    setPhase({ at: 'probing' });
    try {
      const found = await invoke<Probe>('probe_folder', { dirs: folders, ...options() });
      if (found.files.length === 0) return setPhase({ at: 'empty' });
      updateProject(id, { count: found.files.length });
      const uncached = found.files.filter((f) => !f.cached).map((f) => f.path);
      setPhase({ at: 'ready', ready: { uncached, bytes: found.bytes, etaSeconds: null, thumbs: {} } });
    } catch (e) {
      setPhase({ at: 'error', text: errorText(e) });
    }
  }, []);

  useEffect(() => {
    void probe(dirs ? dirs.split('\n') : [], project.id);
  }, [dirs, project.id, probe]);

  const start = async (force = false) => {
    setWaiting(true);
    const answer = await ensurePack(getSettings().tier ?? 'standard', true);
    setWaiting(false);
    if (answer === 'cancelled') return;
    setPhase({ at: 'analyzing' });
    try {
      await invoke('scan_project', {
        key: project.id,
        dirs: project.folders,
        ...options(),
        learn: project.learn !== false,
        quiet: false,
        style: project.style ?? null,
        force,
      });
      await probe(project.folders, project.id);
    } catch (e) {
      setPhase({ at: 'error', text: errorText(e) });
    }
  };

  const addFolder = async () => {
    const dir = await pickFolder();
    if (dir && !project.folders.includes(dir)) updateProject(project.id, { folders: [...project.folders, dir] });
  };
  const removeFolder = (dir: string) => updateProject(project.id, { folders: project.folders.filter((f) => f !== dir) });

  return (
    <div className="page open-project" data-testid="open-project">
      <div className="home-head">
        <button className="link" onClick={clearActiveProject}>{`‹ ${t('home.back')}`}</button>
        <button disabled={phase.at === 'analyzing'} onClick={() => setSettings(true)}>
          {t('pset.settings')}
        </button>
      </div>
      {settings && (
        <ProjectSettingsDialog
          project={project}
          onClose={() => setSettings(false)}
          onAddFolder={() => void addFolder()}
          onRemoveFolder={removeFolder}
          onRescan={() => void start(true)}
        />
      )}
      {phase.at === 'ready' ? (
        <ReadyStage project={project} ready={phase.ready} waiting={waiting} onStart={() => void start()} onAddFolder={() => void addFolder()} onRemoveFolder={removeFolder} />
      ) : (
        <div className="empty-state small" data-testid={`phase-${phase.at}`}>
          <div>
            <h1>{project.name}</h1>
            {phase.at === 'probing' && <p className="muted">{t('cull.probing')}</p>}
            {phase.at === 'analyzing' && <p className="muted">{t('cull.analyzing')}</p>}
            {phase.at === 'empty' && <p className="muted">{t('cull.emptyFolder')}</p>}
            {phase.at === 'error' && <p className="error-text">{errorMessage(t, locale, phase.text)}</p>}
            {(phase.at === 'empty' || phase.at === 'error') && <button onClick={() => void addFolder()}>{t('cull.addFolder')}</button>}
          </div>
        </div>
      )}
    </div>
  );
}
