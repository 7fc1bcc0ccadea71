// The "single" layout: one photo large, its neighbours a slide away, and a filmstrip of the
// whole list under it.
import { memo, useCallback, useEffect, useRef, useState } from 'react';
import { fileUrl } from '../../../bridge/bridge';
import { useT } from '../../../i18n/i18n';
import type { DecisionState, SelectHow } from '../wall/PhotoTile';
import { howOf, StarIcon } from '../wall/PhotoTile';
import type { Photo } from '../wall/photo';
import { calm } from './spring';
import { CELL, centredScroll, drawnRange, FOLLOW, MARGIN, markerLeft, pageBy, stripEnds } from './filmstrip';
import { prefetchOrder, prefetchPreviews, usePreview } from '../viewer/previewCache';
import '../../../styles/views.css';

export interface ViewDecision {
  state: DecisionState;
  manual?: boolean;
}

export type Decisions = ReadonlyMap<string, ViewDecision>;

export interface SingleViewProps {
  list: readonly Photo[];
  selected: string | null;
  decisions: Decisions;
  onSelect: (path: string, how: SelectHow) => void;
  onStep: (dir: 1 | -1) => void;
  onOpen: (path: string) => void;
}

const SLIDE_MS = 320;

function Slide({ photo, className, onOpen }: { photo: Photo; className: string; onOpen?: (path: string) => void }) {
  const large = usePreview(photo.path, true, false);
  const [loaded, setLoaded] = useState(false);
  return (
    <div className={`single-photo ${className}`} onDoubleClick={onOpen && (() => onOpen(photo.path))} data-testid="single-photo" data-path={photo.path}>
      {photo.thumb && <img className="single-thumb" src={fileUrl(photo.thumb)} alt="" draggable={false} />}
      {large && <img className={`single-large${loaded ? ' loaded' : ''}`} src={large} alt="" draggable={false} onLoad={() => setLoaded(true)} data-testid="single-large" />}
    </div>
  );
}

interface SlideState {
  current: string | null;
  leaving: string | null;
  dir: 1 | -1;
  n: number;
}

export function SingleView({ list, selected, decisions, onSelect, onStep, onOpen }: SingleViewProps) {
  const { t } = useT();
  const index = Math.max(0, selected === null ? 0 : list.findIndex((p) => p.path === selected));
  const photo = list[index];
  const path = photo?.path ?? null;

  // The photo left behind slides out while the new one comes in from the side of travel.
  const [slide, setSlide] = useState<SlideState>({ current: path, leaving: null, dir: 1, n: 0 });
  const lastIndex = useRef(index);
  if (slide.current !== path) {
    const dir = index >= lastIndex.current ? 1 : -1;
    setSlide({ current: path, leaving: calm() ? null : slide.current, dir, n: slide.n + 1 });
  }
  useEffect(() => {
    lastIndex.current = index;
  }, [index]);
  useEffect(() => {
    if (slide.leaving === null) return;
    const timer = setTimeout(() => setSlide((s) => ({ ...s, leaving: null })), SLIDE_MS);
    return () => clearTimeout(timer);
  }, [slide.leaving, slide.n]);

  useEffect(() => {
    const timer = setTimeout(() => {
      prefetchPreviews(prefetchOrder(list.map((p) => p.path), index));
    }, 120);
    return () => clearTimeout(timer);
  }, [list, index]);

  if (!photo) return <div className="single-view empty" data-testid="single-view" />;
  const leaving = slide.leaving === null ? undefined : list.find((p) => p.path === slide.leaving);
  const side = slide.dir > 0 ? 'next' : 'prev';
  return (
    <div className="single-view" data-testid="single-view">
      <div className="single-stage">
        {photo.thumb && <img className="single-glow" src={fileUrl(photo.thumb)} alt="" aria-hidden draggable={false} />}
        <button className="single-arrow prev" aria-label={t('single.prev')} title={t('single.prev')} disabled={index <= 0} onClick={() => onStep(-1)}>
          ‹
        </button>
        <div className="single-frame">
          {leaving && <Slide key={`l${leaving.path}`} photo={leaving} className={`leave-${side}`} />}
          <Slide key={photo.path} photo={photo} className={slide.n > 0 ? `enter-${side}` : ''} onOpen={onOpen} />
        </div>
        <button className="single-arrow next" aria-label={t('single.next')} title={t('single.next')} disabled={index >= list.length - 1} onClick={() => onStep(1)}>
          ›
        </button>
        <button className="single-zoom" title={`${t('inspector.zoomLabel')} · ${t('inspector.space')}`} aria-label={t('inspector.zoomLabel')} onClick={() => onOpen(photo.path)}>
          <span className="dock-zoom-icon" aria-hidden />
        </button>
      </div>
      <div className="single-pos" data-testid="single-pos">
        {`${index + 1} / ${list.length}`}
      </div>
      <Filmstrip list={list} index={index} decisions={decisions} onSelect={onSelect} />
    </div>
  );
}

const StripCell = memo(function StripCell({ photo, i, state, onSelect }: { photo: Photo; i: number; state: DecisionState; onSelect: (path: string, how: SelectHow) => void }) {
  return (
    <button
      className={`strip-cell${state ? ` state-${state}` : ''}`}
      style={{ left: MARGIN + i * CELL }}
      onClick={(e) => onSelect(photo.path, howOf(e))}
      data-testid="strip-cell"
      data-path={photo.path}
      tabIndex={-1}
    >
      {photo.thumb && <img src={fileUrl(photo.thumb)} alt="" draggable={false} loading="lazy" />}
      {state === 'keep' && <StarIcon filled className="strip-star" />}
    </button>
  );
});

function Filmstrip({ list, index, decisions, onSelect }: { list: readonly Photo[]; index: number; decisions: Decisions; onSelect: (path: string, how: SelectHow) => void }) {
  const { t } = useT();
  const strip = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ scroll: 0, width: 0, anchor: 0 });

  const measure = useCallback(() => {
    const el = strip.current;
    if (!el) return;
    const scroll = el.scrollLeft;
    const width = el.clientWidth;
    setView((v) => {
      const anchor = Math.abs(scroll - v.anchor) >= FOLLOW || width !== v.width ? scroll : v.anchor;
      return v.scroll === scroll && v.width === width && v.anchor === anchor ? v : { scroll, width, anchor };
    });
  }, []);

  useEffect(() => {
    measure();
    const el = strip.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [measure]);

  // Each new selection brings its cell to the middle of the strip.
  useEffect(() => {
    const el = strip.current;
    if (!el) return;
    el.scrollTo?.({ left: Math.max(0, centredScroll(index, el.clientWidth)), behavior: calm() ? 'auto' : 'smooth' });
  }, [index]);

  const [from, to] = drawnRange(view.anchor, view.width || 1200, list.length);
  const cells = [];
  for (let i = from; i < to; i++) {
    const p = list[i]!;
    cells.push(<StripCell key={p.path} photo={p} i={i} state={decisions.get(p.path)?.state ?? ''} onSelect={onSelect} />);
  }
  const ends = stripEnds(view.scroll, view.width, list.length);
  // From where a page move already heads, so quick presses add up.
  const target = useRef<{ to: number; at: number } | null>(null);
  const page = (dir: 1 | -1) => {
    const el = strip.current;
    if (!el) return;
    const recent = target.current && performance.now() - target.current.at < 600;
    const from = recent ? target.current!.to : el.scrollLeft;
    const to = Math.max(0, Math.min(el.scrollWidth - el.clientWidth, from + dir * pageBy(el.clientWidth)));
    target.current = { to, at: performance.now() };
    el.scrollTo?.({ left: to, behavior: calm() ? 'auto' : 'smooth' });
  };
  return (
    <div className="filmstrip">
      <button className="strip-arrow" aria-label={t('single.pagePrev')} title={t('single.pagePrev')} disabled={ends.atStart} onClick={() => page(-1)}>
        ‹
      </button>
      <div className="strip-scroller" ref={strip} onScroll={measure} data-testid="filmstrip">
        <div className="strip-sheet" style={{ width: 2 * MARGIN + list.length * CELL }}>
          {cells}
          <div className="strip-marker" style={{ transform: `translateX(${markerLeft(index)}px)` }} />
        </div>
      </div>
      <button className="strip-arrow" aria-label={t('single.pageNext')} title={t('single.pageNext')} disabled={ends.atEnd} onClick={() => page(1)}>
        ›
      </button>
    </div>
  );
}
