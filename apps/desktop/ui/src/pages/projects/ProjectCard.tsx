// One project of the home grid: its cover, its name (double-click to rename) and a line of
// facts; a bin card counts the days it has left.
import { useRef, useState } from 'react';
import { fileUrl } from '../../bridge/bridge';
import { InlineName } from '../../components/InlineName';
import { WithPath } from '../../components/PathText';
import { RowMenu } from '../../components/RowMenu';
import { useArmed } from '../../components/useArmed';
import { useT } from '../../i18n/i18n';
import { unlistedReason } from '../../lib/errors';
import { BIN_DAYS, deleteProject, renameProject, restoreProject, type Project } from '../../stores/projects';

const DAY_MS = 86_400_000;

export function daysLeft(trashed: number, now = Date.now()): number {
  return Math.max(1, Math.ceil(BIN_DAYS - (now - trashed) / DAY_MS));
}

export interface CardProps {
  project: Project;
  index: number;
  onOpen: (p: Project) => void;
  onTrash: (p: Project) => void;
  // The progress of this project's analysis while it runs.
  running?: { done: number; total: number } | null;
  // Whether all or some of its folders cannot be reached now.
  unreachable?: 'all' | 'some' | null;
  // Why one of its folders that is there cannot be read now.
  unlisted?: string | null;
  // The share its folders were last read from when that has not answered.
  unansweredShare?: string | null;
}

// A project with photos but no thumbnails yet (not analysed) shows a bare cover: "No photos
// yet" would contradict the count under it; so would it a folder that cannot be reached or
// read now, and one whose share has not answered its reading says so instead.
function Cover({ cover, count, reachable, unanswered }: { cover: string[] | undefined; count: number; reachable: boolean; unanswered: string | null }) {
  const { t } = useT();
  const shown = (cover ?? []).slice(0, 4);
  if (shown.length === 0 && unanswered) {
    return (
      <div className="card-cover empty">
        <span>
          <WithPath textKey="shareWait.card" name="share" path={unanswered} />
        </span>
      </div>
    );
  }
  if (shown.length === 0) return <div className="card-cover empty">{count > 0 || !reachable ? null : t('cull.noPhotos')}</div>;
  return (
    <div className={`card-cover n${shown.length}`}>
      {shown.map((src) => (
        <img key={src} src={fileUrl(src)} alt="" loading="lazy" />
      ))}
    </div>
  );
}

export function ProjectCard({ project: p, index, onOpen, onTrash, running = null, unreachable = null, unlisted = null, unansweredShare = null }: CardProps) {
  const { t } = useT();
  const [editing, setEditing] = useState(false);
  const [armed, press] = useArmed();
  const trashed = p.trashed !== undefined;
  let facts: string;
  if (trashed) facts = t('bin.daysLeft', { count: daysLeft(p.trashed!), n: daysLeft(p.trashed!) });
  else if (running) facts = `${t('cull.analyzing')} · ${running.done} / ${running.total}`;
  // Nothing is known of the photos of folders whose share has not answered.
  else if (unansweredShare && p.count === 0) facts = t('home.folders', { count: p.folders.length });
  else facts = [t('home.photos', { count: p.count }), t('home.folders', { count: p.folders.length })].join(' · ');
  const open = () => {
    if (!trashed && !editing) onOpen(p);
  };
  // A click on the name waits a moment: a second click makes it a rename, not an opening.
  const pending = useRef<ReturnType<typeof setTimeout> | null>(null);
  const onNameClick = (e: React.MouseEvent) => {
    e.stopPropagation();
    if (pending.current) clearTimeout(pending.current);
    pending.current = e.detail > 1 ? null : setTimeout(open, 280);
  };
  return (
    <article
      className={['project-card', trashed && 'trashed', !trashed && unreachable === 'all' && 'unreachable'].filter(Boolean).join(' ')}
      data-testid="project-card"
      style={{ animationDelay: `${0.04 + 0.024 * Math.min(index, 8)}s` }}
      tabIndex={trashed ? undefined : 0}
      onClick={open}
      onKeyDown={(e) => {
        if (e.key === 'Enter' && e.target === e.currentTarget) open();
      }}
    >
      <Cover cover={p.cover} count={p.count} reachable={unreachable !== 'all' && unlisted === null} unanswered={unansweredShare} />
      <div className="card-body">
        <span className="card-name-wrap" onClick={onNameClick}>
          <InlineName
          className="card-name"
          value={p.name}
          editing={editing}
          setEditing={setEditing}
          onCommit={(name) => renameProject(p.id, name)}
          />
        </span>
        <div className="card-facts muted">{facts}</div>
        {running && !trashed && (
          <div className="card-progress" role="progressbar" aria-valuemin={0} aria-valuemax={running.total} aria-valuenow={running.done}>
            <span style={{ width: `${running.total > 0 ? Math.min(100, (100 * running.done) / running.total) : 0}%` }} />
          </div>
        )}
        {unreachable && !trashed && (
          <div className="card-unreachable" data-testid="card-unreachable" title={p.folders.join('\n')}>
            {t(unreachable === 'all' ? 'homeState.unreachable' : 'homeState.someUnreachable')}
          </div>
        )}
        {unlisted !== null && !trashed && (
          <div className="card-unreachable" data-testid="card-unlisted" title={p.folders.join('\n')}>
            {t('homeState.unlisted', { reason: unlistedReason(t, unlisted) })}
          </div>
        )}
      </div>
      <div className="card-actions" onClick={(e) => e.stopPropagation()}>
        {trashed ? (
          <>
            <button onClick={() => restoreProject(p.id)}>{t('bin.restore')}</button>
            <button className="danger" onClick={() => press(() => deleteProject(p.id))}>
              {t(armed ? 'bin.purgeConfirm' : 'bin.purge')}
            </button>
          </>
        ) : (
          <RowMenu
            label={t('more.open')}
            actions={[
              { label: t('bin.rename'), onChoose: () => setEditing(true) },
              { label: t('bin.toBin'), onChoose: () => onTrash(p), danger: true },
            ]}
          />
        )}
      </div>
    </article>
  );
}
