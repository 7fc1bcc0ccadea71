// One photo on the wall. Memoised: the wall redraws its window often, and a tile whose props
// are unchanged must not render again.
import { memo, useState, type MouseEvent } from 'react';
import { fileUrl } from '../../../bridge/bridge';
import type { Box } from './layout';
import type { Photo } from './photo';

export type SelectHow = 'plain' | 'range' | 'toggle';
export type DecisionState = 'keep' | 'review' | 'reject' | '';

export interface StageEntry {
  stage: string;
  pct: number;
  thumb?: string;
}

export interface PhotoTileProps {
  path: string;
  photo: Photo | undefined;
  stage: StageEntry | undefined;
  state: DecisionState;
  index: number;
  box: Box;
  interactive: boolean;
  dimmed: boolean;
  onSelect: (path: string, how: SelectHow) => void;
  onOpen: (path: string) => void;
}

// Thumbnail addresses loaded once since the page was loaded show at once, without fading.
const loadedThumbs = new Set<string>();

const howOf = (e: MouseEvent) => (e.shiftKey ? 'range' : e.metaKey || e.ctrlKey ? 'toggle' : 'plain');

function Picture({ photo, stage }: { photo: Photo | undefined; stage: StageEntry | undefined }) {
  const src = photo?.thumb ? fileUrl(photo.thumb) : '';
  const [shown, setShown] = useState(() => loadedThumbs.has(src));
  const [failed, setFailed] = useState(false);
  if (photo) {
    if (!src || failed) return <div className="tile-missing" />;
    return (
      <img
        src={src}
        alt=""
        draggable={false}
        className={shown ? 'loaded' : 'loading'}
        onLoad={() => {
          loadedThumbs.add(src);
          setShown(true);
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
      <img src={fileUrl(stage.thumb)} alt="" draggable={false} style={{ filter }} />
      <svg className="tile-ring" viewBox="0 0 40 40" aria-hidden>
        <circle cx="20" cy="20" r="16" pathLength={100} strokeDasharray={`${pct} 100`} />
      </svg>
    </>
  );
}

export const PhotoTile = memo(function PhotoTile(props: PhotoTileProps) {
  const { path, photo, stage, state, box, interactive, dimmed, onSelect, onOpen } = props;
  const className = ['photo-tile', interactive && 'interactive', dimmed && 'dimmed', state && `state-${state}`].filter(Boolean).join(' ');
  return (
    <div
      id={`t-${path}`}
      className={className}
      data-testid="photo-tile"
      style={{ transform: `translate(${box.left}px, ${box.top}px)`, width: box.width, height: box.height }}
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
    >
      <Picture key={photo?.thumb ?? ''} photo={photo} stage={stage} />
    </div>
  );
});
