// The organize menu's three dialogs: confirm, run with progress, the result, and the way back
// (put the trashed photos back, undo the written marks) while the dialog stays open.
import { useState } from 'react';
import { fileUrl, invoke, listen } from '../../../bridge/bridge';
import { Modal } from '../../../components/Modal';
import { countPhrases, useT } from '../../../i18n/i18n';
import { errorMessage, errorText } from '../../../lib/errors';
import { canUndoWrittenMarks, undoWrittenMarks, writeMarks, type MarkWriteItem } from '../../../stores/marks';
import { displayPath } from '../../../stores/nas';
import { projectsStore, updateProject, type Project } from '../../../stores/projects';
import {
  exportFailure,
  exportHeadline,
  failureLines,
  marksPlan,
  readExport,
  restoredOverrides,
  trashOutcome,
  type Decisions,
  type ExportResult,
  type Failure,
  type OrgPhoto,
  type PutBackRecord,
} from './organize';

type Phase = 'confirm' | 'running' | 'done';

const list = <T,>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

function Bar({ done, total }: { done: number; total: number }) {
  const pct = total > 0 ? Math.min(100, (done / total) * 100) : 0;
  return (
    <div className="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(pct)}>
      <div style={{ width: `${pct}%` }} />
    </div>
  );
}

function Lines({ lines }: { lines: string[] }) {
  if (lines.length === 0) return null;
  return (
    <ul className="organize-failures">
      {lines.map((l, i) => (
        <li key={i}>{l}</li>
      ))}
    </ul>
  );
}

export function ExportDialog({ dest, kept, withCompanions, onClose }: { dest: string; kept: readonly OrgPhoto[]; withCompanions: number; onClose: (finished: boolean) => void }) {
  const { t, locale } = useT();
  const [phase, setPhase] = useState<Phase>('confirm');
  const [progress, setProgress] = useState({ done: 0, total: 0 });
  const [withRaw, setWithRaw] = useState(true);
  const [stopping, setStopping] = useState(false);
  const [result, setResult] = useState<ExportResult | null>(null);
  const total = kept.length;

  const go = async () => {
    setPhase('running');
    setProgress({ done: 0, total });
    const stop = await listen<{ done: number; total: number }>('export-progress', (p) => setProgress({ done: p.done, total: p.total })).catch(() => () => {});
    let r: ExportResult;
    try {
      const answer = await invoke('export_photos', { paths: kept.map((p) => p.path), dest, withRaw: withCompanions > 0 && withRaw });
      r = readExport(answer, dest);
    } catch (e) {
      r = exportFailure(total, dest, errorText(e));
    }
    stop();
    setResult(r);
    setPhase('done');
  };
  const stopRun = () => {
    setStopping(true);
    invoke('export_cancel', {}).catch(() => {});
  };

  const footer =
    phase === 'confirm' ? (
      <>
        <button onClick={() => onClose(false)}>{t('organize.cancel')}</button>
        <button className="primary" onClick={() => void go()} data-testid="export-go">
          {t('organize.exportGo')}
        </button>
      </>
    ) : phase === 'running' ? (
      <>
        <button disabled={stopping} onClick={stopRun} data-testid="export-stop">
          {t(stopping ? 'organize.exportStopping' : 'organize.exportStop')}
        </button>
        <button className="primary" disabled>
          {t('organize.exporting', progress)}
        </button>
      </>
    ) : (
      <>
        {result && !result.remote && result.error === undefined && result.ok > 0 && (
          <button onClick={() => invoke('reveal', { path: result.dest }).catch(() => {})}>{t('organize.showInFinder')}</button>
        )}
        <button className="primary" onClick={() => onClose(true)} data-testid="organize-done">
          {t('organize.done')}
        </button>
      </>
    );

  return (
    <Modal title={t('organize.exportTitle')} onClose={() => onClose(phase === 'done')} locked={phase === 'running'} footer={footer} testId="export-dialog">
      {phase === 'confirm' && (
        <>
          <p>{t('organize.exportBody', { count: total })}</p>
          <p className="organize-dest" data-testid="export-dest">
            {displayPath(dest)}
          </p>
          {withCompanions > 0 && (
            <label className="organize-check">
              <input type="checkbox" checked={withRaw} onChange={(e) => setWithRaw(e.target.checked)} />
              {t('organize.withRaw', { count: withCompanions })}
            </label>
          )}
          <p className="muted">{t('organize.exportSafe')}</p>
        </>
      )}
      {phase === 'running' && <Bar done={progress.done} total={progress.total} />}
      {phase === 'done' && result && (
        <div data-testid="export-result">
          <p className={result.error !== undefined ? 'error-text' : ''}>{exportHeadline(t, locale, result, total)}</p>
          <Lines lines={failureLines(t, locale, result.failed)} />
          {result.remote && <p className="organize-dest">{result.dest}</p>}
        </div>
      )}
    </Modal>
  );
}

const fileName = (path: string) => path.slice(path.lastIndexOf('/') + 1);
const overridesOf = (id: string) => projectsStore.get().projects.find((p) => p.id === id)?.overrides ?? {};

interface TrashResult {
  ok: number;
  bad: number;
  bins: string[];
}

export function TrashDialog({
  project,
  rejected,
  userRejected,
  scope: initial,
  onClose: close,
  onTrashed,
}: {
  project: Project;
  rejected: readonly OrgPhoto[];
  userRejected: readonly OrgPhoto[];
  scope: 'manual' | 'all';
  onClose: (finished: boolean) => void;
  onTrashed?: (count: number, bins: readonly string[]) => void;
}) {
  const { t } = useT();
  const [phase, setPhase] = useState<Phase>('confirm');
  const [scope, setScope] = useState(initial);
  const [result, setResult] = useState<TrashResult | null>(null);
  const [record, setRecord] = useState<PutBackRecord | null>(null);
  const [busy, setBusy] = useState(false);
  const [putBack, setPutBack] = useState<{ restored: number; failed: number } | null>(null);
  const set = scope === 'manual' ? userRejected : rejected;
  // Closing gives up the way back: what is still in the Trash then goes to the undo history,
  // whose next undo says how to get it back instead of undoing an older change.
  const onClose = (finished: boolean) => {
    const left = finished && result ? result.ok - (putBack?.restored ?? 0) : 0;
    if (left > 0) onTrashed?.(left, result!.bins);
    close(finished);
  };

  const go = async () => {
    setPhase('running');
    const paths = set.map((p) => p.path);
    try {
      const answer = await invoke('trash_photos', { paths });
      const out = trashOutcome(paths, answer, overridesOf(project.id));
      if (out.moved.length > 0) updateProject(project.id, { overrides: out.overrides });
      setRecord(out.record);
      setResult({ ok: out.ok, bad: out.bad, bins: out.bins });
    } catch {
      setResult({ ok: 0, bad: paths.length, bins: [] });
    }
    setPhase('done');
  };

  const back = async () => {
    if (!record) return;
    setBusy(true);
    let restored: string[] = [];
    let failed = record.items.length;
    try {
      const answer = (await invoke('untrash_photos', { items: record.items })) as Record<string, unknown> | null;
      restored = list<string>(answer?.restored);
      failed = list<unknown>(answer?.failed).length;
    } catch {
      /* every item counts as failed */
    }
    if (restored.length > 0) updateProject(project.id, { overrides: restoredOverrides(record, restored, overridesOf(project.id)) });
    setPutBack({ restored: restored.length, failed });
    setRecord(null);
    setBusy(false);
  };

  const footer =
    phase === 'confirm' ? (
      <>
        <button onClick={() => onClose(false)}>{t('organize.cancel')}</button>
        <button className="danger primary" disabled={set.length === 0} onClick={() => void go()} data-testid="trash-go">
          {t('organize.trashGo', { count: set.length })}
        </button>
      </>
    ) : phase === 'running' ? (
      <button disabled>{t('organize.trashing')}</button>
    ) : (
      <>
        {record && (
          <button disabled={busy} onClick={() => void back()} data-testid="trash-putback">
            {t(busy ? 'organize.puttingBack' : 'organize.putBack', { count: record.items.length })}
          </button>
        )}
        <button className="primary" disabled={busy} onClick={() => onClose(true)} data-testid="organize-done">
          {t('organize.done')}
        </button>
      </>
    );

  const shown = set.slice(0, 8);
  return (
    <Modal title={t('organize.trashTitle')} onClose={() => onClose(phase === 'done')} locked={phase === 'running' || busy} footer={footer} wide testId="trash-dialog">
      {phase === 'confirm' && (
        <>
          <p>{t('organize.trashBody')}</p>
          <label className="organize-check">
            <input type="radio" name="trash-scope" checked={scope === 'manual'} disabled={userRejected.length === 0} onChange={() => setScope('manual')} />
            {t('organize.scopeManual', { count: userRejected.length })}
          </label>
          <label className="organize-check">
            <input type="radio" name="trash-scope" checked={scope === 'all'} onChange={() => setScope('all')} data-testid="trash-scope-all" />
            {t('organize.scopeAll', { count: rejected.length })}
          </label>
          {scope === 'all' && rejected.length > userRejected.length && (
            <p className="organize-warn" data-testid="trash-warn">
              {t('organize.warnAll', { count: rejected.length - userRejected.length })}
            </p>
          )}
          <div className="organize-thumbs">
            {shown.map((p) => (
              <img key={p.path} src={p.thumb ? fileUrl(p.thumb) : undefined} alt="" title={fileName(p.path)} />
            ))}
            {set.length > shown.length && <span className="organize-more">{`+${set.length - shown.length}`}</span>}
          </div>
        </>
      )}
      {phase === 'running' && <p className="muted">{t('organize.trashing')}</p>}
      {phase === 'done' && result && (
        <div data-testid="trash-result">
          <p>{t('organize.trashed', { count: result.ok })}</p>
          {result.bad > 0 && <p className="error-text">{t('organize.trashFailed', { n: result.bad })}</p>}
          <p className="muted">{result.bins.length > 0 ? t('organize.trashedToShare', { where: result.bins.join(' · ') }) : t('organize.trashRecover')}</p>
          {busy && <p className="muted">{t('organize.puttingBack')}</p>}
          {putBack && (
            <p data-testid="trash-putback-result">
              {t('organize.putBackDone', { count: putBack.restored })}
              {putBack.failed > 0 && ` ${t('organize.putBackFailed', { n: putBack.failed })}`}
            </p>
          )}
        </div>
      )}
    </Modal>
  );
}

interface MarksAnswer {
  sidecars: number;
  embedded: number;
  skipped: unknown[];
  failed: Failure[];
  undo: unknown[];
}

export function MarksDialog({
  decided,
  decisions,
  stars,
  onClose,
}: {
  decided: readonly OrgPhoto[];
  decisions: Decisions;
  stars: Readonly<Record<string, number>>;
  onClose: (finished: boolean) => void;
}) {
  const { t, locale } = useT();
  const [phase, setPhase] = useState<Phase>('confirm');
  const [withStars, setWithStars] = useState(true);
  const [withLabels, setWithLabels] = useState(true);
  const [answer, setAnswer] = useState<MarksAnswer | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [undone, setUndone] = useState<{ restored: number; failed: number } | null>(null);
  const plan = marksPlan(decided);
  const canGo = decided.length > 0 && (withStars || withLabels) && plan.embedded + plan.sidecars > 0;

  const go = async () => {
    setPhase('running');
    const items: MarkWriteItem[] = decided.map((p) => ({ path: p.path, state: decisions.get(p.path)?.state ?? 'review', score: p.score, stars: stars[p.path] ?? null }));
    try {
      const a = (await writeMarks(projectId, items, withStars, withLabels)) as unknown as Record<string, unknown> | null;
      setAnswer({
        sidecars: Number(a?.sidecars ?? 0),
        embedded: Number(a?.embedded ?? 0),
        skipped: list(a?.skipped),
        failed: list<Failure>(a?.failed),
        undo: list(a?.undo),
      });
    } catch (e) {
      setError(errorText(e));
    }
    setPhase('done');
  };

  // The files' way back outlives this dialog: a write made earlier in this project can still
  // be undone when the dialog opens again.
  const projectId = projectsStore.get().activeId ?? '';
  const [earlier] = useState(() => canUndoWrittenMarks(projectId));
  const undo = async () => {
    setBusy(true);
    const r = await undoWrittenMarks(projectId);
    setUndone({ restored: r.restored.length, failed: r.failed.length });
    setBusy(false);
    setPhase('done');
  };

  const footer =
    phase === 'confirm' ? (
      <>
        {earlier && (
          <button disabled={busy} onClick={() => void undo()} data-testid="marks-undo">
            {t(busy ? 'organize.marksUndoing' : 'organize.marksUndo')}
          </button>
        )}
        <button onClick={() => onClose(false)}>{t('organize.cancel')}</button>
        <button className="primary" disabled={!canGo} onClick={() => void go()} data-testid="marks-go">
          {t('organize.marksGo')}
        </button>
      </>
    ) : phase === 'running' ? (
      <button disabled>{t('organize.marksWriting')}</button>
    ) : (
      <>
        {answer && answer.undo.length > 0 && !undone && (
          <button disabled={busy} onClick={() => void undo()} data-testid="marks-undo">
            {t(busy ? 'organize.marksUndoing' : 'organize.marksUndo')}
          </button>
        )}
        <button className="primary" disabled={busy} onClick={() => onClose(true)} data-testid="organize-done">
          {t('organize.done')}
        </button>
      </>
    );

  return (
    <Modal title={t('organize.marksTitle')} onClose={() => onClose(phase === 'done')} locked={phase === 'running' || busy} footer={footer} testId="marks-dialog">
      {phase === 'confirm' && (
        <>
          <p>{t('organize.marksBody', { count: decided.length })}</p>
          <ul className="organize-plan">
            {plan.sidecars > 0 && <li>{t('organize.marksSidecars', { count: plan.sidecars })}</li>}
            {plan.embedded > 0 && <li>{t('organize.marksEmbedded', { count: plan.embedded })}</li>}
            {plan.unsupported > 0 && <li>{t('organize.marksUnsupported', { count: plan.unsupported })}</li>}
          </ul>
          <label className="organize-check">
            <input type="checkbox" checked={withStars} onChange={(e) => setWithStars(e.target.checked)} />
            {t('organize.marksStars')}
          </label>
          <label className="organize-check">
            <input type="checkbox" checked={withLabels} onChange={(e) => setWithLabels(e.target.checked)} />
            {t('organize.marksLabels')}
          </label>
          <p className="muted">{t('organize.marksSafe')}</p>
        </>
      )}
      {phase === 'running' && <p className="muted">{t('organize.marksWriting')}</p>}
      {phase === 'done' && (
        <div data-testid="marks-result">
          {error !== null ? (
            <p className="error-text">{t('organize.marksFailed', { error: errorMessage(t, locale, error) })}</p>
          ) : (
            answer && (
              <>
                <p>{t('organize.marksWritten', countPhrases(t, { sidecars: ['organize.marksXmpFiles', answer.sidecars], embedded: ['organize.marksJpegs', answer.embedded] }))}</p>
                {answer.skipped.length > 0 && <p className="muted">{t('organize.marksSkipped', { count: answer.skipped.length })}</p>}
                <Lines lines={failureLines(t, locale, answer.failed)} />
                <p className="muted">{t('organize.marksNext')}</p>
              </>
            )
          )}
          {busy && <p className="muted">{t('organize.marksUndoing')}</p>}
          {undone && (
            <p data-testid="marks-undone">
              {t('organize.marksUndone', { count: undone.restored })}
              {undone.failed > 0 && ` ${t('organize.marksUndoFailed', { count: undone.failed })}`}
            </p>
          )}
        </div>
      )}
    </Modal>
  );
}
