// The project before its analysis: name, folders, preferences and note on one side; a
// collage of what is to be analysed, its count, size and time, and the start on the other.
import { useEffect, useRef, useState } from 'react';
import { fileUrl } from '../../bridge/bridge';
import { useT } from '../../i18n/i18n';
import { lastPart, renameProject, updateProject, type Project } from '../../stores/projects';
import { ProjectPrefs } from './ProjectPrefs';
import { etaText, readySize } from './readyText';

export interface ReadyInfo {
  uncached: string[];
  bytes: number;
  etaSeconds: number | null;
  thumbs: Record<string, string | null>;
}

export interface ReadyProps {
  project: Project;
  ready: ReadyInfo;
  waiting: boolean;
  onStart: () => void;
  onAddFolder: () => void;
  onRemoveFolder: (dir: string) => void;
}

// A count that follows its value 350 ms late.
function useLagging(value: number): number {
  const [shown, setShown] = useState(0);
  useEffect(() => {
    const id = setTimeout(() => setShown(value), 350);
    return () => clearTimeout(id);
  }, [value]);
  return shown;
}

export function NameField({ project }: { project: Project }) {
  const { t } = useT();
  const [draft, setDraft] = useState(project.name);
  useEffect(() => setDraft(project.name), [project.id, project.name]);
  return (
    <input
      className="ready-name"
      aria-label={t('pset.name')}
      value={draft}
      onChange={(e) => setDraft(e.target.value)}
      onBlur={() => {
        if (!(draft.trim() && draft.trim() !== project.name && renameProject(project.id, draft))) setDraft(project.name);
      }}
      onKeyDown={(e) => e.key === 'Enter' && e.currentTarget.blur()}
    />
  );
}

function NoteField({ project }: { project: Project }) {
  const { t } = useT();
  const [draft, setDraft] = useState(project.note ?? '');
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => setDraft(project.note ?? ''), [project.id, project.note]);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const save = (text: string) => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
    if (text !== (project.note ?? '')) updateProject(project.id, { note: text });
  };
  return (
    <textarea
      rows={3}
      aria-label={t('pset.note')}
      placeholder={t('pset.notePh')}
      value={draft}
      onChange={(e) => {
        const text = e.target.value;
        setDraft(text);
        if (timer.current) clearTimeout(timer.current);
        timer.current = setTimeout(() => save(text), 500);
      }}
      onBlur={() => save(draft)}
    />
  );
}

export function FolderList({ project, always, onRemove }: { project: Project; always: boolean; onRemove: (dir: string) => void }) {
  const { t } = useT();
  return (
    <ul className="folder-list">
      {project.folders.map((f) => (
        <li key={f}>
          <span>
            <b>{lastPart(f)}</b> <span className="muted detail">{f}</span>
          </span>
          {(always || project.folders.length > 1) && <button onClick={() => onRemove(f)}>{t('cull.removeFolder')}</button>}
        </li>
      ))}
    </ul>
  );
}

export function ReadyStage({ project, ready, waiting, onStart, onAddFolder, onRemoveFolder }: ReadyProps) {
  const { t, locale } = useT();
  const count = useLagging(ready.uncached.length);
  const eta = ready.etaSeconds === null ? null : etaText(ready.etaSeconds);
  const size = t('cull.readySize', { size: readySize(locale, ready.bytes) });
  return (
    <div className="ready-stage" data-testid="ready-stage">
      <div className="ready-side">
        <NameField project={project} />
        <FolderList project={project} always={false} onRemove={onRemoveFolder} />
        <button onClick={onAddFolder}>{t('cull.addFolder')}</button>
        <section className="card">
          <h3>{t('pset.prefs')}</h3>
          <ProjectPrefs project={project} />
        </section>
        <section className="card">
          <h3>{t('pset.note')}</h3>
          <NoteField project={project} />
        </section>
      </div>
      <div className="ready-main">
        <div className="collage">
          {ready.uncached
            .slice(0, 3)
            .filter((p) => ready.thumbs[p] !== undefined)
            .map((p) => (
              <img key={p} src={fileUrl(ready.thumbs[p] ?? p)} alt="" />
            ))}
        </div>
        <div className="ready-count" data-testid="ready-count">
          {new Intl.NumberFormat(locale).format(count)}
        </div>
        <div>{t('cull.readyUnit', { count })}</div>
        <div className="muted" data-testid="ready-meta">
          {eta ? `${size} · ${t('cull.readyEta', { time: t(eta.key, { n: eta.n }) })}` : size}
        </div>
        <button className="primary" disabled={waiting} onClick={onStart}>
          {t(waiting ? 'cull.waitModel' : 'cull.start')}
        </button>
      </div>
    </div>
  );
}
