// The projects home: the grid of projects, the recycle bin, and the ways to start a project.
import { useEffect, useState } from 'react';
import { Modal } from '../../components/Modal';
import { RowMenu } from '../../components/RowMenu';
import { Segmented } from '../../components/Segmented';
import { useArmed } from '../../components/useArmed';
import { useT } from '../../i18n/i18n';
import { openStyles } from '../../stores/frame';
import { pickFolder } from '../../stores/picker';
import { BIN_DAYS, emptyBin, inBin, newProjectFromFolder, projectsStore, restoreProject, setActive, trashProject, type Project } from '../../stores/projects';
import { useStore } from '../../stores/store';
import { HomeSearch } from '../culling/organize/HomeSearch';
import { NewProjectDialog } from './NewProjectDialog';
import { ProjectCard } from './ProjectCard';
import { LoadNotice } from './LoadNotice';
import '../../styles/projects.css';

type Tab = 'projects' | 'bin';

function Toast({ project, onDone }: { project: Project; onDone: () => void }) {
  const { t } = useT();
  useEffect(() => {
    const id = setTimeout(onDone, 6000);
    return () => clearTimeout(id);
  }, [project, onDone]);
  return (
    <div className="toast" role="status" data-testid="toast">
      <span>{`${t('bin.moved')} · ${project.name}`}</span>
      <button
        onClick={() => {
          restoreProject(project.id);
          onDone();
        }}
      >
        {t('bin.undo')}
      </button>
    </div>
  );
}

function ConfirmTrash({ project, onClose, onDone }: { project: Project; onClose: () => void; onDone: () => void }) {
  const { t } = useT();
  return (
    <Modal
      title={t('bin.confirmTitle')}
      onClose={onClose}
      testId="confirm-trash"
      footer={
        <>
          <button onClick={onClose}>{t('organize.cancel')}</button>
          <button
            className="danger primary"
            onClick={() => {
              trashProject(project.id);
              onDone();
            }}
          >
            {t('bin.toBin')}
          </button>
        </>
      }
    >
      <p>{t('bin.confirmBody', { name: project.name, days: BIN_DAYS })}</p>
    </Modal>
  );
}

export function ProjectsHome() {
  const { t } = useT();
  const { projects } = useStore(projectsStore);
  const [tab, setTab] = useState<Tab>('projects');
  const [asking, setAsking] = useState<Project | null>(null);
  const [moved, setMoved] = useState<Project | null>(null);
  const [manual, setManual] = useState<string | null>(null);
  const [armed, press] = useArmed();
  const now = Date.now();
  const binned = projects.filter((p) => inBin(p, now));
  const listed = projects.filter((p) => p.trashed === undefined);
  const shownTab: Tab = binned.length === 0 ? 'projects' : tab;
  const shown = shownTab === 'bin' ? binned : listed;
  const binLabel = binned.length ? `${t('bin.tab')} · ${binned.length}` : t('bin.tab');
  return (
    <div className="page projects-home" data-testid="projects-home">
      <LoadNotice />
      <div className="home-head">
        <Segmented<Tab>
          label={t('home.title')}
          value={shownTab}
          onChange={(v) => (v === 'bin' && binned.length === 0 ? undefined : setTab(v))}
          choices={[
            { value: 'projects', label: t('home.title') },
            { value: 'bin', label: binLabel },
          ]}
        />
        <div className="home-tools">
          {shownTab === 'projects' ? (
            <>
              <HomeSearch />
              <button className="primary" onClick={() => void newProjectFromFolder()}>
                {t('home.new')}
              </button>
              <RowMenu
                label={t('home.more')}
                actions={[
                  { label: t('home.newDetailed'), onChoose: () => void pickFolder().then((dir) => dir && setManual(dir)) },
                  { label: t('nav.styles'), onChoose: () => openStyles('culling') },
                ]}
              />
            </>
          ) : (
            <button className="danger" onClick={() => press(emptyBin)}>
              {t(armed ? 'bin.emptyConfirm' : 'bin.emptyAll')}
            </button>
          )}
        </div>
      </div>
      <h1>{shownTab === 'bin' ? t('bin.tab') : t('home.title')}</h1>
      {shownTab === 'bin' && <p className="muted">{t('bin.hint', { days: BIN_DAYS })}</p>}
      <div className="project-grid">
        {shown.map((p, i) => (
          <ProjectCard key={p.id} project={p} index={i} onOpen={(x) => setActive(x.id)} onTrash={setAsking} />
        ))}
      </div>
      {asking && (
        <ConfirmTrash
          project={asking}
          onClose={() => setAsking(null)}
          onDone={() => {
            setMoved(asking);
            setAsking(null);
          }}
        />
      )}
      {moved && <Toast project={moved} onDone={() => setMoved(null)} />}
      {manual && <NewProjectDialog folder={manual} onClose={() => setManual(null)} />}
    </div>
  );
}
