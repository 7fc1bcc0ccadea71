// One photo on the wall. Memoised: the wall redraws its window often, and a tile whose props
// are unchanged must not render again.
import { memo, useEffect, useState, type MouseEvent, type ReactNode } from 'react';
import { fileUrl } from '../../../bridge/bridge';
import { useT, type Translate } from '../../../i18n/i18n';
import type { Box } from './layout';
import type { Photo } from './photo';
import { formatTags } from '../viewer/tags';
import { installSprings } from '../views/spring';
import '../../../styles/tile.css';

export type SelectHow = 'plain' | 'range' | 'toggle';
export type DecisionState = 'keep' | 'review' | 'reject' | '';
export type MarkState = 'keep' | 'review' | 'reject';

export interface StageEntry {
  stage: string;
  pct: number;
  thumb?: string;
}

// The marking keys' labels as the tips show them ("P", "X", ...).
export interface KeyLabels {
  keep: string;
  review: string;
  reject: string;
}

export const DEFAULT_KEY_LABELS: KeyLabels = { keep: 'P', review: 'R', reject: 'X' };

export interface PhotoTileProps {
  path: string;
  photo: Photo | undefined;
  stage: StageEntry | undefined;
  state: DecisionState;
  // The state is the user's own mark, not the analysis's suggestion.
  manual?: boolean;
  // The project's stars for the photo (0 or absent: none).
  stars?: number;
  groupEnd?: boolean;
  // Sorted by score: the score chip stays on.
  showScore?: boolean;
  index: number;
  box: Box;
  interactive: boolean;
  // The 3200 ms after an analysis finished: the keep badges pop in turn.
  reveal?: boolean;
  dimmed: boolean;
  // A tile of the running analysis: every change of its state is news.
  live?: boolean;
  keyLabels?: KeyLabels;
  onSelect: (path: string, how: SelectHow) => void;
  onOpen: (path: string) => void;
  // Decide the photo with the state, or clear the user's own mark of that state.
  onDecide?: (path: string, state: MarkState, clear: boolean) => void;
}

installSprings();

// Thumbnail addresses loaded once since the page was loaded show at once, without fading.
const loadedThumbs = new Set<string>();
// Paths shown once since the page was loaded do not play the first-appearance again.
const shownPaths = new Set<string>();
const APPEAR_MAX_INDEX = 36;
const TAGS_MIN_WIDTH = 180;

export const howOf = (e: MouseEvent): SelectHow => (e.shiftKey ? 'range' : e.metaKey || e.ctrlKey ? 'toggle' : 'plain');

// A thumbnail that arrives outside the window shows at once: its fade would play unseen, and
// each running fade costs the frames of the scroll that is bringing the next tiles in.
function inWindow(el: Element): boolean {
  const r = el.getBoundingClientRect();
  return r.bottom > 0 && r.right > 0 && r.top < window.innerHeight && r.left < window.innerWidth;
}

type Arrival = 'loading' | 'fading' | 'shown';
const ARRIVAL_CLASS: Record<Arrival, string | undefined> = { loading: 'loading', fading: 'loaded', shown: undefined };

function Picture({ photo, stage }: { photo: Photo | undefined; stage: StageEntry | undefined }) {
  const src = photo?.thumb ? fileUrl(photo.thumb) : '';
  const [arrival, setArrival] = useState<Arrival>(() => (loadedThumbs.has(src) ? 'shown' : 'loading'));
  const [failed, setFailed] = useState(false);
  if (photo) {
    if (!src || failed) return <div className="tile-missing" />;
    return (
      <img
        src={src}
        alt=""
        draggable={false}
        decoding="async"
        className={ARRIVAL_CLASS[arrival]}
        onLoad={(e) => {
          loadedThumbs.add(src);
          if (arrival === 'loading') setArrival(inWindow(e.currentTarget) ? 'fading' : 'shown');
        }}
        onError={() => setFailed(true)}
      />
    );
  }
  if (!stage?.thumb) return null;
  const pct = Math.min(100, Math.max(0, stage.pct));
  const filter = `blur(${Math.max(0, (100 - pct) * 0.2)}px) brightness(${1 + (1 - pct / 100) * 0.3})`;
  return (
    <>
      <img src={fileUrl(stage.thumb)} alt="" draggable={false} decoding="async" style={{ filter }} />
      <svg className="tile-ring" viewBox="0 0 40 40" aria-hidden>
        <circle cx="20" cy="20" r="16" pathLength={100} strokeDasharray={`${pct} 100`} />
      </svg>
    </>
  );
}

export function StarIcon({ filled, className }: { filled: boolean; className?: string }) {
  return (
    <svg className={className} viewBox="0 0 24 24" aria-hidden>
      <path
        d="M12 2.6l2.9 6 6.5.8-4.8 4.5 1.2 6.5L12 17.3l-5.8 3.1 1.2-6.5L2.6 9.4l6.5-.8z"
        fill={filled ? 'currentColor' : 'none'}
        stroke="currentColor"
        strokeWidth={filled ? 0 : 1.8}
        strokeLinejoin="round"
      />
    </svg>
  );
}

// The keep / review badge. A state that changes on a tile that already had one (or any
// change during an analysis) pops the new badge in; a keep adds a flare, a reject closes an
// iris over the picture once.
function MarkBadge({ state, live, reveal, index, t }: { state: DecisionState; live: boolean; reveal: boolean; index: number; t: Translate }) {
  const [seen, setSeen] = useState(state);
  const [news, setNews] = useState(0);
  if (state !== seen) {
    setSeen(state);
    if (seen !== '' || live) setNews((n) => n + 1);
  }
  const turn = Math.min(index, 40);
  const revealing = reveal && state === 'keep';
  let flare: ReactNode = null;
  if (state === 'keep' && (news > 0 || revealing)) {
    flare = <span key={`f${news}`} className="tile-flare" style={revealing ? { animationDelay: `${300 + turn * 55}ms` } : undefined} />;
  }
  const iris = state === 'reject' && news > 0 ? <span key={`i${news}`} className="tile-iris" /> : null;
  if (state !== 'keep' && state !== 'review') return iris;
  const cls = ['tile-badge', state, news > 0 && 'pop', revealing && 'reveal'].filter(Boolean).join(' ');
  return (
    <>
      <span
        key={`b${news}`}
        className={cls}
        title={t(`mark.${state}`)}
        data-testid="tile-badge"
        data-state={state}
        style={revealing ? { animationDelay: `${0.35 + turn * 0.055}s` } : undefined}
      >
        <StarIcon filled={state === 'keep'} />
      </span>
      {flare}
    </>
  );
}

export function TagList({ photo, t }: { photo: Photo; t: Translate }) {
  const tags = formatTags(photo);
  if (tags.length === 0) return null;
  return (
    <span className="tile-tags">
      {tags.map((tag) => (
        <span key={tag.id} className={`tile-tag ${tag.id}`} title={t(`tag.${tag.id}Tip`, undefined, '')}>
          {tag.id === 'motion' && <span className="tag-motion-icon" aria-hidden />}
          {tag.text ?? t(`tag.${tag.id}`)}
        </span>
      ))}
    </span>
  );
}

const stop = (e: MouseEvent) => e.stopPropagation();

export const PhotoTile = memo(function PhotoTile(props: PhotoTileProps) {
  const { path, photo, stage, state, box, interactive, dimmed, onSelect, onOpen, onDecide } = props;
  const { manual = false, stars = 0, groupEnd = false, showScore = false, reveal = false, live = false, index } = props;
  const keys = props.keyLabels ?? DEFAULT_KEY_LABELS;
  const { t } = useT();
  const [appear] = useState(() => index < APPEAR_MAX_INDEX && !shownPaths.has(path));
  useEffect(() => {
    shownPaths.add(path);
  }, [path]);
  // The hover's score chip and dock are made the first time the pointer or the focus comes
  // to the tile: the wall mounts a row of tiles at every step of its window, and most are
  // never pointed at.
  const [pointed, setPointed] = useState(false);
  const point = interactive && !pointed ? () => setPointed(true) : undefined;

  const className = ['photo-tile', interactive && 'interactive', dimmed && 'dimmed', state && `state-${state}`, appear && 'appear', showScore && 'show-score']
    .filter(Boolean)
    .join(' ');
  const score = photo && typeof photo.score === 'number' ? Math.round(photo.score * 100) : null;
  const dockButton = (mark: 'keep' | 'reject') => {
    const own = manual && state === mark;
    const text = `${own ? t('mark.clear') : t(mark === 'keep' ? 'mark.keepAct' : 'mark.rejectAct')} · ${keys[mark]}`;
    return (
      <button
        className={`dock-${mark}${own ? ' own' : ''}`}
        title={text}
        aria-label={text}
        data-testid={`dock-${mark}`}
        onClick={(e) => {
          e.stopPropagation();
          onDecide?.(path, mark, own);
        }}
        onDoubleClick={stop}
      >
        {mark === 'keep' ? <StarIcon filled={own} /> : <span className="dock-x" aria-hidden />}
      </button>
    );
  };
  return (
    <div
      id={`t-${path}`}
      className={className}
      data-testid="photo-tile"
      data-group-end={groupEnd || undefined}
      style={{
        transform: `translate(${box.left}px, ${box.top}px)`,
        width: box.width,
        height: box.height,
        animationDelay: appear ? `${Math.min(index, 16) * 0.012}s` : undefined,
      }}
      tabIndex={interactive ? 0 : -1}
      onClick={interactive ? (e) => onSelect(path, howOf(e)) : undefined}
      onDoubleClick={
        interactive
          ? () => {
              onSelect(path, 'plain');
              onOpen(path);
            }
          : undefined
      }
      onKeyDown={interactive ? (e) => e.key === 'Enter' && onSelect(path, 'plain') : undefined}
      onPointerEnter={point}
      onFocus={point}
    >
      <Picture key={photo?.thumb ?? ''} photo={photo} stage={stage} />
      <MarkBadge state={state} live={live} reveal={reveal} index={index} t={t} />
      {photo && box.width >= TAGS_MIN_WIDTH && <TagList photo={photo} t={t} />}
      {photo && stars > 0 && (
        <span className="tile-stars" title={t('stars.tile', { count: stars })}>
          {'★'.repeat(Math.min(5, stars))}
        </span>
      )}
      {score !== null && (showScore || pointed) && (
        <span className="tile-score" title={t('inspector.scoreChip', { score })}>
          {score}
        </span>
      )}
      {interactive && onDecide && pointed && (
        <div className="tile-dock" onClick={stop} onDoubleClick={stop}>
          {dockButton('keep')}
          {dockButton('reject')}
          <button
            className="dock-zoom"
            title={`${t('inspector.zoomLabel')} · ${t('inspector.space')}`}
            aria-label={t('inspector.zoomLabel')}
            data-testid="dock-zoom"
            onClick={(e) => {
              e.stopPropagation();
              onSelect(path, 'plain');
              onOpen(path);
            }}
            onDoubleClick={stop}
          >
            <span className="dock-zoom-icon" aria-hidden />
          </button>
        </div>
      )}
    </div>
  );
});
