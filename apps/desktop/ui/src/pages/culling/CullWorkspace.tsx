// The cull module: for the active project it shows what the flow has reached (the probe, the
// ready screen, the analysis with its banner, the photos), and hosts the views that work on
// the photos. With no active project it shows the projects home, or the first-run screen
// when no project exists.
import { useContext, useEffect, useMemo, useRef, useState } from 'react';
import { isLinkError, startDragging } from '../../bridge/bridge';
import { Modal, openDialogs } from '../../components/Modal';
import { InlineName } from '../../components/InlineName';
import { ShareWaitLine } from '../../components/ShareWaitLine';
import { useT } from '../../i18n/i18n';
import { errorClass, errorDetail, errorClause, errorMessage, parseUnlisted, unlistedMessage } from '../../lib/errors';
import { formatBytes } from '../../lib/format';
import { pickFolder } from '../../stores/picker';
import { frameStore, openSettingsAt, openStyles, toggleInspector } from '../../stores/frame';
import { clearActiveProject, diskRefusal, newProjectFromFolder, openSamples, projectsStore, renameProject, updateProject } from '../../stores/projects';
import { getSettings } from '../../stores/settings';
import { readKey, writeKey } from '../../stores/storage';
import { useStore } from '../../stores/store';
import { labelTaste, tasteUsable } from '../../stores/styles';
import { LoadNotice } from '../projects/LoadNotice';
import { HomeScreen, usePendingPick } from '../projects/HomeScreen';
import { MOD } from './keys/keymap';
import { CullWall } from './CullWall';
import { ProjectSettingsDialog } from './ProjectSettingsDialog';
import { ReadyStage } from './ReadyStage';
import type { PhotoWallHandle } from './wall/PhotoWall';
import { closeBusy, reanalyse, rerank, startAnalysis, startWorkspace, stopAnalysis, stopOtherAndStart } from './workspace/flow';
import { WorkspaceFrameContext, type WorkspaceFrame } from './workspace/frame';
import { hosted } from './workspace/hosted';
import { installViews, useGalleryOpen, WorkspaceGallery } from './workspace/views';
import { ViewControls } from './workspace/ViewMenu';
import { SearchNone } from './organize/WorkspaceSearch';
import { searchStore } from './organize/searchState';
import { etaSeconds, handledCount, skipLines, stateCounts } from './workspace/rules';
import { useShownList } from './workspace/shown';
import { clearError, clearSkipped, clearUnlisted, live, retryProject, shownLayout, useWorkspace, workspaceStore } from './workspace/state';
import '../../styles/projects.css';
import '../../styles/ready.css';
import '../../styles/wall.css';
import '../../styles/workspace.css';

installViews(hosted);

export function WelcomeScreen() {
  const { t, list, locale } = useT();
  // Why the sample photos could not be written; the frame tells a lost link itself.
  const [refused, setRefused] = useState<string | null>(null);
  const trySamples = async () => {
    setRefused(null);
    const done = await openSamples(t('cull.sampleName'));
    if (done !== true && !isLinkError(done)) setRefused(done);
  };
  return (
    <div className="empty-state welcome" data-testid="welcome">
      <div>
        <LoadNotice />
        <h1>{t('brand.name')}</h1>
        {locale !== 'en' && t('brand.latin') && <p className="brand-latin">{t('brand.latin')}</p>}
        <p className="tagline">{t('brand.tagline')}</p>
        <p>{t('cull.emptyBody', { brand: t('brand.name') })}</p>
        <ol>
          {list('cull.steps').map((s) => (
            <li key={s}>{s}</li>
          ))}
        </ol>
        <div className="row-buttons">
          <button className="primary" onClick={() => void newProjectFromFolder()}>
            {t('cull.newProjectBtn')} <kbd>{MOD}+O</kbd>
          </button>
          <button onClick={() => void trySamples()}>{t('cull.trySamples')}</button>
        </div>
        {refused && (
          <p className="error-text" role="alert" data-testid="samples-failed">
            {errorMessage(t, locale, refused)}
          </p>
        )}
      </div>
    </div>
  );
}

// A count that climbs to its value instead of jumping.
function useRolling(value: number): number {
  const [shown, setShown] = useState(value);
  const at = useRef(value);
  useEffect(() => {
    let id = 0;
    const step = () => {
      const d = value - at.current;
      if (d === 0) return;
      at.current += Math.sign(d) * Math.max(1, Math.round(Math.abs(d) / 6));
      if ((d > 0 && at.current > value) || (d < 0 && at.current < value)) at.current = value;
      setShown(at.current);
      id = requestAnimationFrame(step);
    };
    id = requestAnimationFrame(step);
    return () => cancelAnimationFrame(id);
  }, [value]);
  return shown;
}

const HINT_MS = 6000;
const HINT_KEY = 'zl.hint.leave';

function useLeaveHint(watching: boolean): boolean {
  const [shown, setShown] = useState(false);
  useEffect(() => {
    if (!watching || readKey(HINT_KEY) === '1') return;
    setShown(true);
    const id = setTimeout(() => {
      writeKey(HINT_KEY, '1');
      setShown(false);
    }, HINT_MS);
    return () => {
      clearTimeout(id);
      setShown(false);
    };
  }, [watching]);
  return shown;
}

// The stage line changes at most every 600 ms, so it can be read.
function useStageLine(): string {
  const { t } = useT();
  const [line, setLine] = useState(() => t('cull.loadingModel'));
  useEffect(() => {
    const read = () => {
      const last = lastStage();
      setLine(last ? t(`cull.stage.${last.stage}`, undefined, last.stage) : t('cull.loadingModel'));
    };
    read();
    const id = setInterval(read, 600);
    return () => clearInterval(id);
  }, [t]);
  return line;
}

const lastStage = () => workspaceStore.get().lastStage;

function ScanBanner() {
  const { t } = useT();
  const progress = useWorkspace((s) => s.progress);
  const startTime = useWorkspace((s) => s.startTime);
  useWorkspace((s) => s.tick); // the arrived photos are read again on every redraw
  // The photos the wall already shows as analysed are done, however late the progress event
  // that counts them: the count never falls behind them, nor so behind what the filter
  // panel has decided (its decisions are of arrived photos only).
  const arrived = live.arrived.size;
  const counted = Math.max(progress.done, arrived);
  const done = Math.max(useRolling(counted), arrived);
  const hint = useLeaveHint(true);
  const stage = useStageLine();
  const eta = etaSeconds(performance.now() - startTime, counted, progress.total);
  const pct = progress.total > 0 ? Math.min(100, (counted / progress.total) * 100) : 0;
  return (
    <div className="scan-banner" data-testid="scan-banner">
      <div className="banner-line">
        <b>{t('cull.analyzing')}</b>
        <span className="banner-count" data-testid="scan-count">{`${done} / ${progress.total}`}</span>
        {eta !== null && <span className="muted">{t('cull.eta', { s: eta })}</span>}
        <span className="bar-gap" />
        <button onClick={stopAnalysis}>{t('cull.stop')}</button>
      </div>
      <div className="banner-stage muted" data-testid="scan-stage">
        {stage}
      </div>
      {hint && <div className="banner-hint muted">{t('cull.canLeave')}</div>}
      <div className="banner-bar">
        <div style={{ width: `${pct}%` }} />
      </div>
    </div>
  );
}

function DoneBanner() {
  const { t } = useT();
  const decisions = useWorkspace((s) => s.decisions);
  const c = stateCounts(decisions);
  return (
    <div className="scan-banner done" data-testid="done-banner">
      <b>{t('cull.doneTitle')}</b>
      <span>{t('cull.doneBody', c)}</span>
    </div>
  );
}

function Toolbar({ onSettings }: { onSettings: () => void }) {
  const { t } = useT();
  const project = useWorkspace((s) => s.project);
  const phase = useWorkspace((s) => s.phase);
  const photos = useWorkspace((s) => s.photos);
  const decisions = useWorkspace((s) => s.decisions);
  const [editing, setEditing] = useState(false);
  const paths = useMemo(() => photos.map((p) => p.path), [photos]);
  const handled = handledCount(paths, decisions, project);
  return (
    <header
      className="project-bar"
      data-testid="cull-toolbar"
      onMouseDown={(e) => {
        // The bar's empty areas move the window, as a title bar does.
        const el = e.target as HTMLElement;
        if (e.button === 0 && (el === e.currentTarget || el.classList.contains('bar-gap'))) void startDragging().catch(() => {});
      }}
    >
      {project ? (
        <>
          <button className="link" onClick={clearActiveProject}>{`‹ ${t('home.back')}`}</button>
          <h1 title={t('cull.renameTip')}>
            <InlineName value={project.name} editing={editing} setEditing={setEditing} onCommit={(n) => renameProject(project.id, n)} />
          </h1>
        </>
      ) : (
        <h1>{t('nav.cull')}</h1>
      )}
      {phase === 'done' && (
        <>
          <span className="muted" data-testid="photo-count">
            {t('cull.photoCount', { count: photos.length })}
          </span>
          <span className={handled === photos.length ? 'handled complete' : 'handled'} data-testid="handled">
            {t('cull.handled', { done: handled, total: photos.length })}
          </span>
        </>
      )}
      <span className="bar-gap" />
      <RerankButton />
      {project && hosted.toolbar.map((C, i) => <C key={i} />)}
      {project && hosted.organize && <hosted.organize />}
      <ViewControls />
      {project && (
        <button disabled={phase === 'scanning'} onClick={onSettings} data-testid="project-settings-button">
          {t('pset.settings')}
        </button>
      )}
    </header>
  );
}

function RerankButton() {
  const { t } = useT();
  const phase = useWorkspace((s) => s.phase);
  const project = useWorkspace((s) => s.project);
  const changes = useWorkspace((s) => s.tasteChanges);
  const taste = useStore(labelTaste);
  if (phase !== 'done' || !project || !getSettings().learn || project.learn === false || changes === 0) return null;
  // A taste short of its examples changes no score: re-ranking with it would change nothing.
  if (taste && taste.style === (project.style ?? null) && !tasteUsable(taste.info)) return null;
  return (
    <button title={t('cull.reevalTip')} onClick={rerank} data-testid="rerank">
      {t('cull.reeval')}
    </button>
  );
}

function BusyDialog() {
  const { t } = useT();
  const busy = useWorkspace((s) => s.busy);
  if (!busy) return null;
  return (
    <Modal
      title={t('cull.busyTitle', { name: busy.name })}
      onClose={closeBusy}
      testId="busy-dialog"
      footer={
        <>
          <button onClick={closeBusy}>{t('organize.cancel')}</button>
          <button className="primary" onClick={stopOtherAndStart}>
            {t('cull.busyStop')}
          </button>
        </>
      }
    >
      <p>{t('cull.busyBody', { name: busy.name })}</p>
    </Modal>
  );
}

// The flow's error lines. The home and the first-run screen tell the projects file's troubles
// through their own notice, so `projectFile` is off there and the lines are not shown twice.
export function ErrorLines({ projectFile = true }: { projectFile?: boolean }) {
  const { t, locale } = useT();
  const error = useWorkspace((s) => s.error);
  const offline = useWorkspace((s) => s.offline);
  const skipped = useWorkspace((s) => s.skipped);
  const unlisted = useWorkspace((s) => s.unlisted);
  const phase = useWorkspace((s) => s.phase);
  const names = useWorkspace((s) => s.nasNames);
  const { saveError, loadError } = useStore(projectsStore);
  const [closedSave, setClosedSave] = useState<string | null>(null);
  const [closedAside, setClosedAside] = useState(false);
  const out = [];
  // An analysis that found nothing but a folder it could not read fails with that folder,
  // which its own line below already names.
  const toldFolder = error && errorClass(error) === 'unlisted' && unlisted.some((u) => u.path === parseUnlisted(error)?.path);
  if (error && error !== 'cull.nasDisabled' && error !== 'cull.nasOffline' && !toldFolder) {
    out.push(
      <div key="e" className="error-line" data-testid="error-line">
        <span>{error.startsWith('cull.') ? t(error) : errorMessage(t, locale, error)}</span>
        <button className="icon" aria-label="×" onClick={clearError}>
          ×
        </button>
      </div>,
    );
  }
  for (const line of skipped ? skipLines(t, locale, skipped) : []) {
    out.push(
      <div key={`k-${line.kind}`} className="error-line" data-testid="scan-skipped" data-reason={line.kind}>
        <span>{line.text}</span>
        <button className="icon" aria-label="×" onClick={() => clearSkipped(line.kind)}>
          ×
        </button>
      </div>,
    );
  }
  // A folder that cannot be read may never become readable: its line closes, unless it
  // stands in for the photos of a project that has none to show.
  for (const u of unlisted) {
    out.push(
      <div key={`u-${u.path}`} className="error-line" data-testid="unlisted" data-reason={u.reason}>
        <span>{unlistedMessage(t, u)}</span>
        <button onClick={retryProject}>{t('cull.nasRetry')}</button>
        {phase !== 'idle' && (
          <button className="icon" aria-label="×" onClick={() => clearUnlisted(u.path)}>
            ×
          </button>
        )}
      </div>,
    );
  }
  if (error === 'cull.nasDisabled') {
    out.push(
      <div key="d" className="error-line" data-testid="nas-disabled">
        <span>{t('cull.nasDisabled', { name: names })}</span>
        <button onClick={retryProject}>{t('cull.nasRetry')}</button>
      </div>,
    );
  }
  if (error === 'cull.nasOffline' || offline) {
    const why = offline ? errorClass(offline.error) : 'other';
    const whyKey = why === 'auth' ? 'cull.nasWhyAuth' : why === 'denied' ? 'cull.nasWhyDenied' : why === 'net' ? 'cull.nasWhyNet' : null;
    const head = error === 'cull.nasOffline' ? t('cull.nasOffline', { name: names }) : t('cull.nasOfflineMirror', { name: offline!.names });
    out.push(
      <div key="o" className="error-line" data-testid="nas-offline">
        <span>
          {head}
          {whyKey && ` ${t(whyKey)}`}
          {offline?.error && <small className="detail">{errorDetail(offline.error)}</small>}
        </span>
        {why === 'auth' || why === 'denied' ? (
          <button onClick={() => openSettingsAt('sec-nas')}>{t('cull.nasToSettings')}</button>
        ) : (
          <button onClick={retryProject}>{t('cull.nasRetry')}</button>
        )}
      </div>,
    );
  }
  const refused = diskRefusal(saveError);
  if (projectFile && refused && refused !== closedSave) {
    out.push(
      <div key="s" className="error-line" data-testid="save-error">
        <span>{t('cull.saveFailed', { error: errorClause(t, locale, refused) })}</span>
        <button className="icon" aria-label="×" onClick={() => setClosedSave(refused)}>
          ×
        </button>
      </div>,
    );
  }
  if (projectFile && loadError === 'corrupt' && !closedAside) {
    out.push(
      <div key="c" className="error-line info" role="status" data-testid="load-corrupt">
        <span>{t('cull.loadCorrupt')}</span>
        <button className="icon" aria-label="×" onClick={() => setClosedAside(true)}>
          ×
        </button>
      </div>,
    );
  }
  return <>{out}</>;
}

function Waiting() {
  const { t } = useT();
  const phase = useWorkspace((s) => s.phase);
  const nas = useWorkspace((s) => s.nasProgress);
  const media = useWorkspace((s) => s.mediaProgress);
  const people = useWorkspace((s) => s.peopleProgress);
  const shareWait = useWorkspace((s) => s.shareWait);
  const { locale } = useT();
  let text: string;
  if (nas) text = t('cull.fetchingNas', { share: nas.share, done: nas.done, total: nas.total, size: formatBytes(locale, nas.bytes_total) });
  else if (phase === 'loading' && media && media.done < media.total) text = t('cull.preparingMedia', { done: media.done, total: media.total });
  else if (phase === 'loading' && people && people.done < people.total) text = t('cull.recognising', { done: people.done, total: people.total });
  else text = t(phase === 'loading' ? 'cull.loading' : 'cull.probing');
  return (
    <div className="empty-state small" data-testid={`phase-${phase}`}>
      <div>
        <p className="muted">{text}</p>
        {phase === 'probing' && shareWait && <ShareWaitLine wait={shareWait} className="error-line info" />}
      </div>
    </div>
  );
}

function PhotoArea() {
  const { t } = useT();
  const phase = useWorkspace((s) => s.phase);
  const layout = useWorkspace(shownLayout);
  const status = useWorkspace((s) => s.filters.status);
  const frame = useFrameContext();
  const shown = useShownList();
  const search = useStore(searchStore);
  const gallery = useGalleryOpen();
  if (gallery) return <WorkspaceGallery />;
  if (phase === 'scanning' && status !== 'all' && shown.paths.length === 0) {
    return <div className="empty-state small">{t('cull.landing')}</div>;
  }
  if (phase === 'done' && shown.paths.length === 0) {
    return search.paths ? <SearchNone query={search.query} /> : <div className="empty-state small">{t('cull.emptyView')}</div>;
  }
  const View = layout === 'single' ? hosted.single : layout === 'compare' ? hosted.compare : null;
  if (View) return <View />;
  return <CullWall layout={layout === 'grid' ? 'grid' : 'justified'} wallRef={frame.wall} />;
}

const useFrameContext = () => useContext(WorkspaceFrameContext)!;

function useHostedKeys(active: boolean) {
  useEffect(() => {
    if (!active) return;
    const onKey = (e: KeyboardEvent) => {
      if (openDialogs.get() > 0) return;
      const el = e.target as HTMLElement | null;
      if (el && (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.isContentEditable)) return;
      for (const handle of hosted.keys) {
        if (handle(e)) {
          e.preventDefault();
          return;
        }
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [active]);
}

function OpenProject() {
  const { t } = useT();
  const phase = useWorkspace((s) => s.phase);
  const project = useWorkspace((s) => s.project)!;
  const files = useWorkspace((s) => s.files);
  const bytes = useWorkspace((s) => s.bytes);
  const estimate = useWorkspace((s) => s.estimate);
  const waiting = useWorkspace((s) => s.waiting);
  const reveal = useWorkspace((s) => s.reveal);
  const [settings, setSettings] = useState(false);
  const thumbs = useWorkspace((s) => s.readyThumbs);
  const ready = useMemo(() => ({ uncached: files.filter((f) => !f.cached).map((f) => f.path), bytes, etaSeconds: estimate, thumbs }), [files, bytes, estimate, thumbs]);

  const addFolder = async () => {
    const dir = await pickFolder(t('cull.addFolderPick'));
    if (dir && !project.folders.includes(dir)) updateProject(project.id, { folders: [...project.folders, dir] });
  };
  const removeFolder = (dir: string) => updateProject(project.id, { folders: project.folders.filter((f) => f !== dir) });
  const photosShown = phase === 'scanning' || phase === 'done';
  const Inspector = hosted.inspector;
  const Filters = hosted.filters;

  return (
    <div className="workspace" data-testid="open-project" data-phase={phase}>
      <Toolbar onSettings={() => setSettings(true)} />
      {phase === 'scanning' && <ScanBanner />}
      {phase === 'done' && reveal && <DoneBanner />}
      {settings && (
        <ProjectSettingsDialog
          project={project}
          onClose={() => setSettings(false)}
          onAddFolder={() => void addFolder()}
          onRemoveFolder={removeFolder}
          onRescan={() => {
            setSettings(false);
            reanalyse();
          }}
        />
      )}
      <div className="workspace-body">
        {photosShown && Filters && <Filters />}
        <div className="workspace-main">
          <ErrorLines />
          {(phase === 'probing' || phase === 'loading') && <Waiting />}
          {phase === 'ready' && (
            <ReadyStage project={project} ready={ready} waiting={waiting} onStart={() => void startAnalysis()} onAddFolder={() => void addFolder()} onRemoveFolder={removeFolder} />
          )}
          {phase === 'idle' && <IdleActions onAddFolder={() => void addFolder()} />}
          {photosShown && <PhotoArea />}
          {photosShown && hosted.footer.map((C, i) => <C key={i} />)}
        </div>
        {photosShown && Inspector && <Inspector />}
      </div>
    </div>
  );
}

function IdleActions({ onAddFolder }: { onAddFolder: () => void }) {
  const { t } = useT();
  const project = useWorkspace((s) => s.project)!;
  return (
    <div className="empty-state small" data-testid="phase-idle">
      <div>
        <h1>{project.name}</h1>
        <button onClick={onAddFolder}>{t('cull.addFolder')}</button>
      </div>
    </div>
  );
}

export function CullWorkspace() {
  const { module, inspectorHidden } = useStore(frameStore);
  const { projects } = useStore(projectsStore);
  const project = useWorkspace((s) => s.project);
  const active = module === 'culling';
  const wall = useRef<PhotoWallHandle | null>(null);
  useEffect(() => startWorkspace(), []);
  useHostedKeys(active);
  usePendingPick();
  const frame: WorkspaceFrame = useMemo(
    () => ({
      active,
      inspectorHidden,
      toggleInspector,
      openStyles: () => openStyles('culling'),
      openSettings: (section?: string) => openSettingsAt(section ?? ''),
      wall,
    }),
    [active, inspectorHidden],
  );
  let body;
  if (project) body = <OpenProject />;
  else if (projects.length === 0) body = <WelcomeScreen />;
  else {
    body = (
      <>
        <ErrorLines projectFile={false} />
        <HomeScreen />
      </>
    );
  }
  return (
    <WorkspaceFrameContext.Provider value={frame}>
      <div className="cull-workspace" data-testid="culling">
        {body}
        <BusyDialog />
        {hosted.overlays.map((C, i) => (
          <C key={i} />
        ))}
      </div>
    </WorkspaceFrameContext.Provider>
  );
}

