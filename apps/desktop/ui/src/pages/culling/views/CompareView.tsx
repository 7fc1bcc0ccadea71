// The "compare" layout: two to four similar shots side by side, zoomed and panned together,
// to pick the best of a burst.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { fileUrl } from '../../../bridge/bridge';
import { Segmented } from '../../../components/Segmented';
import { useT, type Translate } from '../../../i18n/i18n';
import { readCompareCount, writeKey } from '../../../stores/storage';
import { photoRatio } from '../wall/layout';
import { DEFAULT_KEY_LABELS, StarIcon, TagList, type KeyLabels, type MarkState, type SelectHow } from '../wall/PhotoTile';
import type { Photo } from '../wall/photo';
import {
  bestChips,
  candidateSets,
  clampView,
  compareGrid,
  doubleClickZoom,
  neighbourSet,
  nextChallenger,
  panBy,
  peopleOf,
  pickShown,
  pictureRect,
  putInSlot,
  setKey,
  setMembers,
  UNZOOMED,
  wheelZoom,
  ZOOMED,
  type CompareScope,
  type CompareView as View,
} from './compare';
import { usePreview } from '../viewer/previewCache';
import type { Decisions } from './SingleView';
import { calm } from './spring';
import '../../../styles/views.css';

export interface CompareViewProps {
  list: readonly Photo[];
  // Every photo of the project, restricted by the person filter only.
  all: readonly Photo[];
  scope: CompareScope;
  onScope?: (scope: CompareScope) => void;
  person: number | null;
  onPerson: (person: number | null) => void;
  selected: string | null;
  decisions: Decisions;
  onSelect: (path: string, how: SelectHow) => void;
  onDecide: (path: string, state: MarkState | null) => void;
  onOpen: (path: string) => void;
  keysEnabled: boolean;
  showHint: boolean;
  keyLabels?: KeyLabels;
}

const LARGE_AFTER_MS = 500;
const GLIDE_MS = 260;
const DRAG_PX = 4;
const COUNTS = [2, 3, 4] as const;
// The cell's foot under the picture: number, faces, chips and buttons on one row where they
// fit, else on more (every chip whole); this is its height on one row, until measured.
const FOOT_PX = 38;

const same = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((x, i) => x === b[i]);
const pct = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? Math.round(v * 100) : null);
const inTextField = (t: EventTarget | null) =>
  t instanceof HTMLElement && (t.isContentEditable || t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT');

export function CompareView(props: CompareViewProps) {
  const { list, all, person, onPerson, selected, decisions, onSelect, onDecide, onOpen, keysEnabled, showHint } = props;
  const keys = props.keyLabels ?? DEFAULT_KEY_LABELS;
  const { t } = useT();

  const [scopeOwn, setScopeOwn] = useState<{ from: CompareScope; value: CompareScope }>({ from: props.scope, value: props.scope });
  if (scopeOwn.from !== props.scope) setScopeOwn({ from: props.scope, value: props.scope });
  const scope = scopeOwn.value;
  const chooseScope = (s: CompareScope) => {
    setScopeOwn({ from: props.scope, value: s });
    props.onScope?.(s);
  };

  const byPath = useMemo(() => new Map(all.map((p) => [p.path, p])), [all]);
  const sets = useMemo(() => candidateSets(list, all, scope), [list, all, scope]);
  const current = selected === null ? undefined : (byPath.get(selected) ?? list.find((p) => p.path === selected));
  const key = current !== undefined && sets.includes(setKey(current, scope)) ? setKey(current, scope) : null;
  const members = useMemo(() => (key === null ? [] : setMembers(all, key, scope)), [all, key, scope]);
  const memberPaths = useMemo(() => members.map((m) => m.path), [members]);

  const [count, setCount] = useState(readCompareCount);
  const chooseCount = (n: 2 | 3 | 4) => {
    writeKey('zl.cmpn', String(n));
    setCount(n);
  };

  const [shownState, setShownState] = useState<string[]>([]);
  const shown = pickShown(shownState, memberPaths, count, selected);
  if (!same(shown, shownState)) setShownState(shown);

  // One zoom for every cell; a new set starts unzoomed.
  const [view, setView] = useState<View>(UNZOOMED);
  const [viewSet, setViewSet] = useState<string>('');
  const setId = `${scope}:${key}`;
  if (viewSet !== setId) {
    setViewSet(setId);
    setView(UNZOOMED);
  }
  const [glide, setGlide] = useState(false);
  useEffect(() => {
    if (!glide) return;
    const timer = setTimeout(() => setGlide(false), GLIDE_MS);
    return () => clearTimeout(timer);
  }, [glide]);

  const [hover, setHover] = useState<string | null>(null);

  const goSet = useCallback(
    (dir: 1 | -1) => {
      const next = neighbourSet(sets, key, dir);
      if (next === null) return;
      const best = setMembers(all, next, scope)[0];
      if (best) onSelect(best.path, 'plain');
    },
    [sets, key, all, scope, onSelect],
  );

  const challenger = useCallback((dir: 1 | -1) => setShownState((s) => nextChallenger(s, memberPaths, dir, selected)), [memberPaths, selected]);

  const decideToggle = useCallback(
    (path: string, state: MarkState) => {
      const d = decisions.get(path);
      onDecide(path, d?.manual && d.state === state ? null : state);
    },
    [decisions, onDecide],
  );

  useEffect(() => {
    if (!keysEnabled) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.metaKey || e.ctrlKey || e.altKey || inTextField(e.target) || document.querySelector('[role="dialog"]')) return;
      const k = e.key;
      let handled = true;
      if (k === 'ArrowRight') goSet(1);
      else if (k === 'ArrowLeft') goSet(-1);
      else if (k === 'ArrowDown' || (k === 'Tab' && !e.shiftKey)) challenger(1);
      else if (k === 'ArrowUp' || (k === 'Tab' && e.shiftKey)) challenger(-1);
      else if (k === '0') setView(UNZOOMED);
      else {
        const mark = (['keep', 'review', 'reject'] as const).find((m) => keys[m].toLowerCase() === k.toLowerCase());
        if (mark && hover) decideToggle(hover, mark);
        else handled = false;
      }
      if (handled) {
        e.preventDefault();
        e.stopImmediatePropagation();
      }
    };
    // Capture: the compare view's arrows and marks take precedence over the wall's keys.
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [keysEnabled, goSet, challenger, decideToggle, hover, keys]);

  const scopeSwitch = (
    <Segmented
      label={t('cmp.scope')}
      value={scope}
      choices={[
        { value: 'group' as const, label: t('cmp.byGroup') },
        { value: 'scene' as const, label: t('cmp.byScene') },
      ]}
      onChange={chooseScope}
    />
  );

  if (key === null) {
    const after = current ? list.findIndex((p) => p.path === current.path) : -1;
    const nextSet = sets.find((k) => list.findIndex((p) => setKey(p, scope) === k) > after) ?? sets[0];
    return (
      <div className="compare-view empty" data-testid="compare-view" data-empty>
        <div className="cmp-empty">
          {current?.thumb && <img src={fileUrl(current.thumb)} alt="" draggable={false} />}
          <h2>{t('cmp.emptyTitle')}</h2>
          <p className="muted">{t('cmp.emptyBody')}</p>
          {nextSet !== undefined && (
            <button
              className="primary"
              onClick={() => {
                const best = setMembers(all, nextSet, scope)[0];
                if (best) onSelect(best.path, 'plain');
              }}
            >
              {t('cmp.jump')}
            </button>
          )}
          {scopeSwitch}
        </div>
      </div>
    );
  }

  const shownPhotos = shown.map((p) => byPath.get(p)).filter((p): p is Photo => p !== undefined);
  const anyFaces = shownPhotos.some((p) => Number(p.face_count) > 0);
  const metrics: { key: string; label: string; values: (number | null)[] }[] = [
    { key: 'overall', label: t('inspector.overall'), values: shownPhotos.map((p) => pct(p.score)) },
    { key: 'sharp', label: t('inspector.sharp'), values: shownPhotos.map((p) => pct(p.sharp_score)) },
    { key: 'expo', label: t('inspector.expo'), values: shownPhotos.map((p) => pct(p.expo_score)) },
  ];
  if (anyFaces) metrics.push({ key: 'faces', label: t('inspector.faces'), values: shownPhotos.map((p) => (Number(p.face_count) > 0 ? pct(p.face_min) : null)) });
  const bests = metrics.map((m) => bestChips(m.values));
  const setIndex = sets.indexOf(key);
  const rail = members.filter((m) => !shown.includes(m.path));

  return (
    <div className="compare-view" data-testid="compare-view">
      <div className="cmp-main">
        <button className="cmp-side prev" title={`${t('cmp.prev')} · ←`} aria-label={t('cmp.prev')} disabled={setIndex <= 0} onClick={() => goSet(-1)}>
          ‹
        </button>
        <CompareStage
          photos={shownPhotos}
          view={view}
          glide={glide}
          onView={setView}
          onGlide={() => setGlide(!calm())}
          renderCell={(p, i, cell) => (
            <CompareCell
              key={p.path}
              photo={p}
              index={i}
              cell={cell}
              view={view}
              glide={glide}
              best={shownPhotos.length > 1 && p.path === members[0]?.path}
              state={decisions.get(p.path)?.state ?? ''}
              manual={decisions.get(p.path)?.manual ?? false}
              selected={p.path === selected}
              person={person}
              metrics={metrics.map((m, j) => ({ key: m.key, label: m.label, value: m.values[i] ?? null, best: bests[j]![i]! }))}
              keys={keys}
              t={t}
              onHover={setHover}
              onSelect={onSelect}
              onOpen={onOpen}
              onDecide={decideToggle}
              onPerson={onPerson}
            />
          )}
        />
        <button className="cmp-side next" title={`${t('cmp.next')} · →`} aria-label={t('cmp.next')} disabled={setIndex >= sets.length - 1} onClick={() => goSet(1)}>
          ›
        </button>
      </div>
      <div className="cmp-bar">
        {scopeSwitch}
        <span className="cmp-where" data-testid="cmp-where">
          {scope === 'group' ? t('cmp.groupOf', { i: setIndex + 1, n: sets.length }) : t('cmp.sceneOf', { n: members.length })}
        </span>
        {members.length > 2 && (
          <div className="segmented cmp-count" role="group" aria-label={t('cmp.count')} title={t('cmp.count')}>
            {COUNTS.filter((n) => n <= members.length).map((n) => (
              <button key={n} aria-pressed={Math.min(count, members.length) === n} onClick={() => chooseCount(n)}>
                {n}
              </button>
            ))}
          </div>
        )}
        {rail.length > 0 && (
          <div className="cmp-rail" aria-label={t('cmp.rail')} title={t('cmp.rail')}>
            {rail.map((m) => (
              <button key={m.path} className="cmp-mate" onClick={() => setShownState(putInSlot(shown, m.path, selected))} data-testid="cmp-mate">
                {m.thumb && <img src={fileUrl(m.thumb)} alt="" draggable={false} />}
              </button>
            ))}
          </div>
        )}
        {showHint && <span className="cmp-hint muted">{t('cmp.hint', { keep: keys.keep, reject: keys.reject })}</span>}
      </div>
    </div>
  );
}

interface CellBox {
  width: number;
  height: number;
}

// Lays the cells out in the column count that gives each picture the most room, and owns
// the wheel (it must be able to stop the page from scrolling).
function CompareStage({
  photos,
  view,
  glide,
  onView,
  onGlide,
  renderCell,
}: {
  photos: readonly Photo[];
  view: View;
  glide: boolean;
  onView: (v: View | ((v: View) => View)) => void;
  onGlide: () => void;
  renderCell: (p: Photo, i: number, cell: CellBox) => React.ReactNode;
}) {
  const stage = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState({ width: 0, height: 0 });
  useLayoutEffect(() => {
    const el = stage.current;
    if (!el) return;
    const measure = () => setSize((s) => (s.width === el.clientWidth && s.height === el.clientHeight ? s : { width: el.clientWidth, height: el.clientHeight }));
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const at = (e: { clientX: number; clientY: number; target: EventTarget | null }) => {
    const cell = (e.target as HTMLElement | null)?.closest?.('.cmp-frame');
    if (!cell) return null;
    const r = cell.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) return null;
    return { px: (e.clientX - r.left) / r.width - 0.5, py: (e.clientY - r.top) / r.height - 0.5, w: r.width, h: r.height };
  };

  useEffect(() => {
    const el = stage.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      const p = at(e);
      if (!p) return;
      e.preventDefault();
      onView((v) => wheelZoom(v, e.deltaY, p.px, p.py));
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    return () => el.removeEventListener('wheel', onWheel);
  }, [onView]);

  const drag = useRef<{ x: number; y: number; view: View; w: number; h: number; moved: boolean; id: number } | null>(null);
  const onPointerDown = (e: ReactPointerEvent) => {
    const p = at(e);
    if (!p || e.button !== 0) return;
    drag.current = { x: e.clientX, y: e.clientY, view, w: p.w, h: p.h, moved: false, id: e.pointerId };
  };
  const onPointerMove = (e: ReactPointerEvent) => {
    const d = drag.current;
    if (!d || d.id !== e.pointerId) return;
    const dx = e.clientX - d.x;
    const dy = e.clientY - d.y;
    if (!d.moved && Math.abs(dx) + Math.abs(dy) <= DRAG_PX) return;
    if (d.view.s <= 1) return;
    if (!d.moved) (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
    d.moved = true;
    onView(panBy(d.view, dx / d.w, dy / d.h));
  };
  const onPointerUp = () => {
    drag.current = null;
  };
  const onDoubleClick = (e: React.MouseEvent) => {
    const p = at(e);
    if (!p) return;
    onGlide();
    onView((v) => doubleClickZoom(v, p.px, p.py));
  };

  const mean = photos.length ? photos.reduce((s, p) => s + photoRatio(p.width, p.height), 0) / photos.length : 1;
  const grid = compareGrid(photos.length, size.width, size.height, mean);
  return (
    <div
      ref={stage}
      className={`cmp-stage${glide ? ' glide' : ''}${view.s > 1 ? ' zoomed' : ''}`}
      style={{ gridTemplateColumns: `repeat(${grid.cols}, ${Math.max(0, grid.cellWidth)}px)`, gridAutoRows: `${Math.max(0, grid.cellHeight)}px` }}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={onPointerUp}
      onDoubleClick={onDoubleClick}
      data-testid="cmp-stage"
      data-scale={view.s.toFixed(3)}
    >
      {size.width > 0 && photos.map((p, i) => renderCell(p, i, { width: grid.cellWidth, height: grid.cellHeight }))}
    </div>
  );
}

interface CellProps {
  photo: Photo;
  index: number;
  cell: CellBox;
  view: View;
  glide: boolean;
  best: boolean;
  state: string;
  manual: boolean;
  selected: boolean;
  person: number | null;
  metrics: { key: string; label: string; value: number | null; best: boolean }[];
  keys: KeyLabels;
  t: Translate;
  onHover: (path: string | null) => void;
  onSelect: (path: string, how: SelectHow) => void;
  onOpen: (path: string) => void;
  onDecide: (path: string, state: MarkState) => void;
  onPerson: (person: number | null) => void;
}

function CompareCell(p: CellProps) {
  const { photo, view, t } = p;
  const zoomed = view.s > ZOOMED;
  // A photo looked at for half a second (or zoomed into) gets its large preview.
  const [ripe, setRipe] = useState<string | null>(null);
  useEffect(() => {
    const timer = setTimeout(() => setRipe(photo.path), LARGE_AFTER_MS);
    return () => clearTimeout(timer);
  }, [photo.path]);
  const large = usePreview(photo.path, zoomed || ripe === photo.path, false);
  const [loaded, setLoaded] = useState(false);
  const foot = useRef<HTMLDivElement>(null);
  const footPx = useHeight(foot, FOOT_PX);
  const rect = pictureRect(clampView(view));
  const pictureStyle = { width: `${rect.size}%`, height: `${rect.size}%`, left: `${rect.left}%`, top: `${rect.top}%` };
  // Zoom and pan act on the picture's own frame (its shape, fitted into the cell above the
  // foot), so a zoomed photo never shows the cell's empty sides.
  const ratio = photoRatio(photo.width, photo.height);
  const roomW = Math.max(1, p.cell.width);
  const roomH = Math.max(1, p.cell.height - footPx);
  const frame = roomW / roomH > ratio ? { width: roomH * ratio, height: roomH } : { width: roomW, height: roomW / ratio };
  const people = peopleOf(photo);
  const faces = people.length >= 2 ? facesOf(photo).slice(0, 4) : [];
  const button = (mark: MarkState) => {
    const own = p.manual && p.state === mark;
    const label = own ? t('mark.clear') : t(mark === 'keep' ? 'mark.keepAct' : 'mark.rejectAct');
    return (
      <button className={`cmp-${mark}${own ? ' own' : ''}`} title={`${label} · ${p.keys[mark]}`} onClick={() => p.onDecide(photo.path, mark)} data-testid={`cmp-${mark}`}>
        {mark === 'keep' ? <StarIcon filled={own} /> : <span className="dock-x" aria-hidden />}
        {label}
      </button>
    );
  };
  return (
    <div
      className={`cmp-cell${p.selected ? ' selected' : ''}${p.state ? ` state-${p.state}` : ''}`}
      onPointerEnter={() => p.onHover(photo.path)}
      onPointerLeave={() => p.onHover(null)}
      data-testid="cmp-cell"
      data-path={photo.path}
    >
      <div className="cmp-zoom" onClick={(e) => e.detail === 1 && p.onSelect(photo.path, 'plain')}>
        <div className="cmp-frame" style={frame}>
          <div className="cmp-picture" style={pictureStyle}>
            {photo.thumb && <img src={fileUrl(photo.thumb)} alt="" draggable={false} />}
            {large && <img className={`cmp-large${loaded ? ' loaded' : ''}`} src={large} alt="" draggable={false} onLoad={() => setLoaded(true)} />}
          </div>
        </div>
      </div>
      <div className="cmp-marks">
        <TagList photo={photo} t={t} />
        {p.best && <span className="cmp-mark best">{t('cmp.best')}</span>}
        {p.state === 'keep' && (
          <span className="cmp-mark kept">
            <StarIcon filled />
            {t('cmp.kept')}
          </span>
        )}
        {p.state === 'reject' && <span className="cmp-mark rejected">{t('cmp.rejected')}</span>}
        {zoomed && <span className="cmp-mark scale" data-testid="cmp-scale">{`${view.s.toFixed(1)}×`}</span>}
        <button className="cmp-open" title={`${t('inspector.zoomLabel')} · ${t('inspector.space')}`} aria-label={t('inspector.zoomLabel')} onClick={() => p.onOpen(photo.path)}>
          <span className="dock-zoom-icon" aria-hidden />
        </button>
      </div>
      <div className="cmp-foot" ref={foot}>
        <span className="cmp-num">{p.index + 1}</span>
        {faces.map((f) => (
          <button
            key={f.person}
            className={`cmp-face${p.person === f.person ? ' on' : ''}`}
            title={t('cmp.onlyThem')}
            aria-pressed={p.person === f.person}
            style={faceStyle(photo.thumb, f.box)}
            onClick={() => p.onPerson(p.person === f.person ? null : f.person)}
          />
        ))}
        <span className="cmp-chips">
          {p.metrics.map((m) => (
            <span key={m.key} className={`cmp-chip${m.best ? ' best' : ''}`} data-metric={m.key}>
              <span className="muted">{m.label}</span> {m.value === null ? '—' : m.value}
            </span>
          ))}
        </span>
        <span className="cmp-acts">
          {button('keep')}
          {button('reject')}
        </span>
      </div>
    </div>
  );
}

// An element's height as laid out, `fallback` before it is (and where nothing is laid out).
function useHeight(el: React.RefObject<HTMLElement | null>, fallback: number): number {
  const [height, setHeight] = useState(fallback);
  useLayoutEffect(() => {
    const node = el.current;
    if (!node) return;
    const measure = () => setHeight(node.offsetHeight || fallback);
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(measure);
    ro.observe(node);
    return () => ro.disconnect();
  }, [el, fallback]);
  return height;
}

// One face per person: the first face box that carries the person's id.
function facesOf(photo: Photo): { person: number; box: number[] }[] {
  const boxes = Array.isArray(photo.face_boxes) ? (photo.face_boxes as unknown[]) : [];
  const ids = Array.isArray(photo.people) ? (photo.people as unknown[]) : [];
  const out: { person: number; box: number[] }[] = [];
  ids.forEach((id, i) => {
    const box = boxes[i];
    if (typeof id === 'number' && id >= 0 && Array.isArray(box) && box.length === 4 && !out.some((f) => f.person === id)) out.push({ person: id, box: box as number[] });
  });
  return out;
}

// A 22 px crop of the thumbnail around a face box given in fractions of the image.
function faceStyle(thumb: string, [x, y, w, h]: number[]): React.CSSProperties {
  const side = Math.max(0.01, Math.max(w!, h!));
  const cx = x! + w! / 2;
  const cy = y! + h! / 2;
  const left = Math.min(1 - side, Math.max(0, cx - side / 2));
  const top = Math.min(1 - side, Math.max(0, cy - side / 2));
  return {
    backgroundImage: thumb ? `url("${fileUrl(thumb)}")` : undefined,
    backgroundSize: `${100 / side}% ${100 / side}%`,
    backgroundPosition: `${side >= 1 ? 0 : (left / (1 - side)) * 100}% ${side >= 1 ? 0 : (top / (1 - side)) * 100}%`,
  };
}
