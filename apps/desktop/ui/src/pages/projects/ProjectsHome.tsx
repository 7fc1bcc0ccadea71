// The projects home: the grid of projects, the recycle bin, and the ways to start a project.
import { useEffect, useMemo, useRef, useState } from 'react';
import { fileUrl } from '../../bridge/bridge';
import { Confirm } from '../../components/Confirm';
import { RowMenu } from '../../components/RowMenu';
import { Segmented } from '../../components/Segmented';
import { useArmed } from '../../components/useArmed';
import { useT } from '../../i18n/i18n';
import { openStyles } from '../../stores/frame';
import { pickFolder } from '../../stores/picker';
import { BIN_DAYS, emptyBin, inBin, newProjectFromFolder, projectsStore, restoreProject, setActive, trashProject, type Project } from '../../stores/projects';
import { useStore } from '../../stores/store';
import { seenUnlisted } from '../../stores/unlisted';
import { NewProjectDialog } from './NewProjectDialog';
import { ProjectCard } from './ProjectCard';
import { LoadNotice } from './LoadNotice';
import { SearchBox } from '../culling/organize/SearchBox';
import { searchScope, useSearch, type SearchHit } from '../culling/organize/search';
import { folderState, groupHits, useMissingFolders } from './homeState';
import { unlistedReasonOf, useUnlistedFolders } from './unlisted';
import '../../styles/organize.css';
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
    <Confirm
      title={t('bin.confirmTitle')}
      body={t('bin.confirmBody', { name: project.name, days: BIN_DAYS })}
      action={t('bin.toBin')}
      onConfirm={() => {
        trashProject(project.id);
        onDone();
      }}
      onClose={onClose}
      testId="confirm-trash"
    />
  );
}

export interface HomeProps {
  // The one full analysis in progress, in whichever project.
  running?: { id: string; done: number; total: number } | null;
  // The projects whose folders were last read from a share that has not answered, by id.
  unanswered?: ReadonlyMap<string, string>;
  // A project whose analysis finished while the home was shown.
  backgroundDone?: { id: string; name: string } | null;
  // Opens a project from a search hit; the workspace then selects the photo.
  onPickHit?: (projectId: string, path: string) => void;
}

function SearchResults({ query, hits, projects, onPick }: { query: string; hits: SearchHit[] | null; projects: Project[]; onPick: (id: string, path: string) => void }) {
  const { t } = useT();
  const groups = useMemo(() => (hits ? groupHits(hits, projects) : null), [hits, projects]);
  if (!groups) return <div className="home-results muted" data-testid="home-results">…</div>;
  if (groups.length === 0) {
    return (
      <div className="home-results empty" data-testid="home-results">
        <p>{t('search.none', { q: query.trim() })}</p>
        <p className="muted">{t('search.noneHint')}</p>
      </div>
    );
  }
  return (
    <div className="home-results" data-testid="home-results">
      {groups.map((g) => (
        <section key={g.project.id} className="hit-group" data-testid="hit-group">
          <h2>
            {g.project.name} <span className="muted">{g.total}</span>
          </h2>
          <div className="hit-row">
            {g.hits.map((h) => (
              <button key={h.path} className="hit" title={h.name} onClick={() => onPick(g.project.id, h.path)}>
                {h.thumb ? (
                  <img src={fileUrl(h.thumb)} alt={h.name} loading="lazy" style={{ aspectRatio: h.width > 0 && h.height > 0 ? `${h.width} / ${h.height}` : undefined }} />
                ) : (
                  // No preview yet: the photo's shape and name stand in for it.
                  <span className="hit-blank" style={{ aspectRatio: h.width > 0 && h.height > 0 ? `${h.width} / ${h.height}` : '3 / 2' }}>
                    {h.name}
                  </span>
                )}
              </button>
            ))}
          </div>
        </section>
      ))}
    </div>
  );
}

export function ProjectsHome({ running = null, unanswered, backgroundDone = null, onPickHit }: HomeProps = {}) {
  const { t } = useT();
  const { projects } = useStore(projectsStore);
  const scope = useMemo(() => searchScope(null, projects), [projects]);
  const search = useSearch(scope, true, null);
  const field = useRef<HTMLInputElement>(null);
  const missing = useMissingFolders(projects);
  const unlisted = useUnlistedFolders(projects);
  const seen = useStore(seenUnlisted);
  const [doneSeen, setDoneSeen] = useState<string | null>(null);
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
  const searchable = !!search.status?.available && scope.length > 0;
  const querying = shownTab === 'projects' && searchable && search.query.trim() !== '';
  const pick = (id: string, path: string) => {
    search.setQuery('');
    if (onPickHit) onPickHit(id, path);
    else setActive(id);
  };
  const done = backgroundDone && backgroundDone.id !== doneSeen && projects.some((p) => p.id === backgroundDone.id && !p.trashed) ? backgroundDone : null;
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
              {searchable && (
                <SearchBox
                  query={search.query}
                  setQuery={search.setQuery}
                  field={field}
                  placeholder={t('search.globalPlaceholder')}
                  progress={search.progress}
                  count={search.hits ? search.hits.length : null}
                  onActivate={() => void search.activate()}
                  wide
                />
              )}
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
      {done && (
        <div className="home-banner" role="status" data-testid="done-banner">
          <span>{t('cull.bgDone', { name: done.name })}</span>
          <button
            className="primary"
            onClick={() => {
              setDoneSeen(done.id);
              setActive(done.id);
            }}
          >
            {t('cull.openProject')}
          </button>
          <button className="link" aria-label={t('homeState.closeBanner')} onClick={() => setDoneSeen(done.id)}>
            ✕
          </button>
        </div>
      )}
      <h1>{shownTab === 'bin' ? t('bin.tab') : t('home.title')}</h1>
      {shownTab === 'bin' && <p className="muted">{t('bin.hint', { days: BIN_DAYS })}</p>}
      {querying ? (
        <SearchResults query={search.query} hits={search.hits} projects={listed} onPick={pick} />
      ) : (
        <div className="project-grid">
          {shown.map((p, i) => (
            <ProjectCard
              key={p.id}
              project={p}
              index={i}
              onOpen={(x) => setActive(x.id)}
              onTrash={setAsking}
              running={running && running.id === p.id ? running : null}
              unansweredShare={unanswered?.get(p.id) ?? null}
              unreachable={folderState(p, missing)}
              unlisted={unlistedReasonOf(p, unlisted) ?? seen.get(p.id)?.[0]?.reason ?? null}
            />
          ))}
        </div>
      )}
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
