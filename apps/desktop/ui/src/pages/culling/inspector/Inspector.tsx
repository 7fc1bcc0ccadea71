// The inspector: why the selected photo was kept, left for review or rejected, its measures,
// its similar shots and its shooting information, with the buttons that change the call.
import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { fileUrl, invoke } from '../../../bridge/bridge';
import { useT } from '../../../i18n/i18n';
import type { Mark } from '../../../stores/projects';
import type { Photo } from '../wall/photo';
import { ShotInfo, formatLine } from './ShotInfo';
import { usePhotoInfo } from './photoInfo';
import { doneReasons, readReasons, reasonsSentence, type Reason } from './reasons';
import { formatBytes } from '../../../lib/format';
import '../../../styles/inspector.css';

export interface InspectorDecision {
  state: Mark;
  manual: boolean;
  // Live reasons while the analysis runs; after it the inspector asks for them.
  reasons?: readonly unknown[] | null;
}

export interface KeyLabels {
  keep: string;
  review: string;
  reject: string;
}

export interface InspectorProps {
  phase: 'scanning' | 'done';
  projectId: string;
  photo: Photo | undefined;
  decision: InspectorDecision | undefined;
  // Size of the multi-selection (0 without one).
  multi: number;
  stars: number;
  // The selected photo's group, in the order shown; only used after the analysis.
  mates: readonly Photo[];
  keys: KeyLabels;
  onMark: (state: Mark) => void;
  onStar: (stars: number) => void;
  onZoom: () => void;
  onSelect: (path: string) => void;
}

const MARKS: readonly Mark[] = ['keep', 'review', 'reject'];
const pct = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? Math.round(v * 100) : null);
const fixed = (v: unknown, digits: number) => (typeof v === 'number' && Number.isFinite(v) ? v.toFixed(digits) : '—');

// The back end's reasons for one photo after the analysis; null until (or unless) it answers.
function useFetchedReasons(enabled: boolean, projectId: string, path: string | undefined): Reason[] | null {
  const [got, setGot] = useState<{ path: string; reasons: Reason[] } | null>(null);
  useEffect(() => {
    if (!enabled || !path) return;
    let live = true;
    invoke<unknown>('decide_reasons', { key: projectId, path }).then(
      (answer) => live && setGot({ path, reasons: readReasons(answer) }),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [enabled, projectId, path]);
  return got && got.path === path ? got.reasons : null;
}

function Bar({ label, value, testId }: { label: string; value: number; testId: string }) {
  return (
    <div className="insp-bar" data-testid={testId}>
      <div className="insp-bar-head">
        <span>{label}</span>
        <span className="num">{value}</span>
      </div>
      <div className="insp-bar-track">
        <div className="insp-bar-fill" style={{ width: `${Math.max(2, Math.min(100, value))}%` }} />
      </div>
    </div>
  );
}

function Accordion({ title, hint, children, testId }: { title: string; hint: string; children: ReactNode; testId: string }) {
  const [open, setOpen] = useState(false);
  return (
    <section className={`insp-acc${open ? ' open' : ''}`} data-testid={testId}>
      <button className="insp-acc-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span>{title}</span>
        {!open && hint && <span className="insp-acc-hint muted">{hint}</span>}
      </button>
      {open && <div className="insp-acc-body">{children}</div>}
    </section>
  );
}

// The "?" beside the score: a small card below its button, above when there is no room.
function ScoreTip() {
  const { t } = useT();
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const card = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  useLayoutEffect(() => {
    if (!open || !button.current) return;
    const b = button.current.getBoundingClientRect();
    const h = card.current?.offsetHeight ?? 0;
    const w = 280;
    const left = Math.max(12, Math.min(window.innerWidth - w - 12, b.left + b.width / 2 - w / 2));
    const below = b.bottom + 6;
    const top = below + h + 12 > window.innerHeight ? Math.max(12, b.top - 6 - h) : below;
    setPlace({ left, top });
  }, [open]);
  useEffect(() => {
    if (!open) return;
    const close = (e: Event) => {
      if (e instanceof KeyboardEvent ? e.key === 'Escape' : !card.current?.contains(e.target as Node) && !button.current?.contains(e.target as Node)) setOpen(false);
    };
    window.addEventListener('pointerdown', close);
    window.addEventListener('keydown', close);
    return () => {
      window.removeEventListener('pointerdown', close);
      window.removeEventListener('keydown', close);
    };
  }, [open]);
  return (
    <>
      <button ref={button} className="insp-tip-btn" aria-label={t('inspector.overall')} aria-expanded={open} onClick={() => setOpen(!open)}>
        ?
      </button>
      {open && (
        <div ref={card} className="insp-popover" role="dialog" aria-label={t('inspector.overall')} style={{ width: 280, left: place?.left ?? 0, top: place?.top ?? 0, visibility: place ? 'visible' : 'hidden' }}>
          <strong>{t('inspector.overall')}</strong>
          <p>{t('inspector.scoreTip')}</p>
        </div>
      )}
    </>
  );
}

function Empty({ keys }: { keys: KeyLabels }) {
  const { t } = useT();
  const hint = (k: ReactNode, text: string) => (
    <li key={text}>
      <span className="insp-keys">{k}</span>
      <span>{text}</span>
    </li>
  );
  return (
    <div className="insp-empty" data-testid="inspector-empty">
      <p>{t('inspector.emptyBody')}</p>
      <ul className="insp-hints">
        {hint(
          <>
            <kbd>←</kbd>
            <kbd>→</kbd>
          </>,
          t('inspector.hintMove'),
        )}
        {hint(<kbd>{t('inspector.space')}</kbd>, t('inspector.hintZoom'))}
        {MARKS.map((m) => hint(<kbd>{keys[m]}</kbd>, t(`state.${m}`)))}
      </ul>
    </div>
  );
}

export function Inspector(props: InspectorProps) {
  const { phase, projectId, photo, decision, multi, stars, mates, keys, onMark, onStar, onZoom, onSelect } = props;
  const { t, locale } = useT();
  const done = phase === 'done';
  const fetched = useFetchedReasons(done && !!decision, projectId, photo?.path);
  const info = usePhotoInfo(photo?.path ?? null);

  const body = () => {
    if (!photo) return <Empty keys={keys} />;
    const reasons = done ? doneReasons(decision, fetched) : readReasons(decision?.reasons);
    const current: Mark = decision?.state ?? 'review';
    const overall = pct(photo.score) ?? 0;
    const ai = pct(photo.ai_score);
    const pref = pct(photo.pref_score);
    const local = pct(photo.clip_score);
    // Only an operating system's own photo analysis gives this score, and this platform has
    // none: the vision helper answers none. Without one the score is not shown at all, rather
    // than as a dash that never fills.
    const system = typeof photo.sys_score === 'number' && Number.isFinite(photo.sys_score) ? fixed(photo.sys_score, 2) : null;
    const faces = typeof photo.face_count === 'number' ? photo.face_count : 0;
    const kind = typeof photo.kind === 'string' && photo.kind ? t(`kind.${photo.kind}`) : '';
    return (
      <>
        <div className="insp-name">
          <span className="insp-file" title={photo.path}>
            {photo.name || photo.path}
          </span>
          {kind && <span className="insp-kind">{kind}</span>}
          <button className="insp-zoom" title={t('inspector.zoomHint')} onClick={onZoom}>
            {t('inspector.zoomLabel')}
          </button>
        </div>
        <div className="insp-score">
          <span className="insp-overall num" data-testid="inspector-overall">
            {overall}
          </span>
          <span className="muted">{t('inspector.overall')}</span>
          <ScoreTip />
        </div>
        <div className="insp-marks" role="group">
          {MARKS.map((m) => (
            <button key={m} className={`insp-mark mark-${m}`} aria-pressed={m === current} title={`${t(`state.${m}`)} · ${keys[m]}`} onClick={() => onMark(m)}>
              {t(`state.${m}`)}
            </button>
          ))}
        </div>
        <div className="insp-stars">
          <span className="muted">{t('stars.label')}</span>
          {[1, 2, 3, 4, 5].map((n) => (
            <button
              key={n}
              className={`insp-star${n <= stars ? ' on' : ''}`}
              aria-pressed={n === stars}
              title={`${n === stars ? t('stars.clear') : t('stars.set', { count: n })} · ${n}`}
              onClick={() => onStar(n === stars ? 0 : n)}
            >
              ★
            </button>
          ))}
        </div>
        <p className="insp-reasons" data-testid="inspector-reasons">
          {reasonsSentence(t, locale, reasons)}
        </p>
        <div className="insp-bars">
          <Bar label={t('inspector.sharp')} value={pct(photo.sharp_score) ?? 0} testId="bar-sharp" />
          <Bar label={t('inspector.expo')} value={pct(photo.expo_score) ?? 0} testId="bar-expo" />
          {ai !== null && <Bar label={t('inspector.ai')} value={ai} testId="bar-ai" />}
          {pref !== null && <Bar label={t('inspector.pref')} value={pref} testId="bar-pref" />}
        </div>
        {done && mates.length > 1 && (
          <section className="insp-mates" data-testid="inspector-mates">
            <div className="insp-mates-head">
              <span>{t('inspector.mates')}</span>
              <span className="num muted">{mates.length}</span>
            </div>
            <div className="insp-mates-grid">
              {mates.map((m) => (
                <button
                  key={m.path}
                  className={`insp-mate${m.path === photo.path ? ' current' : ''}${m.group_best ? ' best' : ''}`}
                  aria-current={m.path === photo.path}
                  title={m.name}
                  onClick={() => onSelect(m.path)}
                >
                  {m.thumb ? <img src={fileUrl(m.thumb)} alt="" draggable={false} /> : null}
                  {m.group_best ? <span className="insp-best">★</span> : null}
                </button>
              ))}
            </div>
          </section>
        )}
        <Accordion
          testId="inspector-details"
          title={t('inspector.details')}
          hint={`${t('inspector.local')} ${local ?? '—'}${system !== null ? ` · ${t('inspector.system')} ${system}` : ''}`}
        >
          <dl className="shot-rows">
            <div>
              <dt>{t('inspector.local')}</dt>
              <dd className="num">{local ?? '—'}</dd>
            </div>
            {system !== null && (
              <div>
                <dt>{t('inspector.system')}</dt>
                <dd className="num">{system}</dd>
              </div>
            )}
            <div>
              <dt>{t('inspector.clip')}</dt>
              <dd className="num">{`${fixed(Number(photo.clipped_high) * 100, 1)}% / ${fixed(Number(photo.clipped_low) * 100, 1)}%`}</dd>
            </div>
            {faces > 0 && (
              <div>
                <dt>{t('inspector.faces')}</dt>
                <dd className="num">{t('inspector.faceValue', { count: faces, q: fixed(photo.face_min, 2) })}</dd>
              </div>
            )}
          </dl>
        </Accordion>
        <Accordion testId="inspector-file" title={t('file.title')} hint={formatLine(info, (n) => formatBytes(locale, n))}>
          <ShotInfo photo={photo} />
        </Accordion>
      </>
    );
  };

  return (
    <aside className="inspector" data-testid="inspector">
      <header className="insp-head">
        <h2>{t('cull.inspector')}</h2>
      </header>
      {multi > 1 && (
        <p className="insp-multi" data-testid="inspector-multi">
          {t('inspector.multi', { count: multi, ...keys })}
        </p>
      )}
      <div className="insp-body">{body()}</div>
    </aside>
  );
}
