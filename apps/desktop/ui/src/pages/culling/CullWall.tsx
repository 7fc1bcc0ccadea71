// The open project's photos on the wall: during an analysis every probed file in probe
// order (placeholders until analysed), afterwards the analysed photos in the project's sort
// order with its group boundaries.
import { useCallback, useMemo, useRef, useState } from 'react';
import { photoRatio, type Box, type WallItem, type WallLayout } from './wall/layout';
import { groupEnds, readSort, sortPhotos, type Photo } from './wall/photo';
import { PhotoTile, type SelectHow } from './wall/PhotoTile';
import { PhotoWall, type PhotoWallHandle } from './wall/PhotoWall';
import { NO_SELECTION, selectByPointer } from './wall/selection';
import type { ProjectScan } from './useProjectScan';

interface Shown {
  paths: string[];
  items: WallItem[];
  photos: Map<string, Photo>;
  // Only analysed photos take part in keys and range selection.
  nav: string[];
}

// Keeps the previous list object while its contents are unchanged, so the wall's layout
// memo does not run again on every event.
function sameItems(a: readonly WallItem[], b: readonly WallItem[]): boolean {
  return a.length === b.length && a.every((x, i) => x.key === b[i]!.key && x.ratio === b[i]!.ratio && x.gapAfter === b[i]!.gapAfter);
}

type ScanLists = Pick<ProjectScan, 'phase' | 'photos' | 'files' | 'arrived'>;

function shownList(scan: ScanLists, sort: ReturnType<typeof readSort>): Shown {
  if (scan.phase === 'done') {
    const sorted = sortPhotos(scan.photos, sort);
    const ends = sort === 'group' ? groupEnds(sorted) : sorted.map(() => false);
    const paths = sorted.map((p) => p.path);
    return {
      paths,
      items: sorted.map((p, i) => ({ key: p.path, ratio: photoRatio(p.width, p.height), gapAfter: ends[i]! })),
      photos: new Map(sorted.map((p) => [p.path, p])),
      nav: paths,
    };
  }
  const photos = new Map(scan.arrived);
  return {
    paths: scan.files.map((f) => f.path),
    items: scan.files.map((f) => {
      const p = photos.get(f.path);
      return { key: f.path, ratio: p ? photoRatio(p.width, p.height) : photoRatio(f.width, f.height), gapAfter: false };
    }),
    photos,
    nav: scan.files.filter((f) => photos.has(f.path)).map((f) => f.path),
  };
}

export function CullWall({ scan, sort, layout }: { scan: ProjectScan; sort: unknown; layout: WallLayout }) {
  const [scroller, setScroller] = useState<HTMLDivElement | null>(null);
  const [selection, setSelection] = useState(NO_SELECTION);
  const wall = useRef<PhotoWallHandle>(null);
  const order = readSort(sort);
  const itemsRef = useRef<WallItem[]>([]);

  const { phase, photos: analysed, files, arrived } = scan;
  const shown = useMemo(() => {
    const s = shownList({ phase, photos: analysed, files, arrived }, order);
    if (sameItems(itemsRef.current, s.items)) s.items = itemsRef.current;
    else itemsRef.current = s.items;
    return s;
  }, [phase, analysed, files, arrived, order]);

  const nav = useRef(shown.nav);
  nav.current = shown.nav;
  const onSelect = useCallback((path: string, how: SelectHow) => setSelection((s) => selectByPointer(s, path, how, nav.current)), []);
  const onOpen = useCallback(() => {}, []);

  const { paths, photos } = shown;
  const { stages } = scan;
  const renderTile = useCallback(
    (i: number, box: Box) => {
      const path = paths[i]!;
      const photo = photos.get(path);
      return (
        <PhotoTile
          key={path}
          path={path}
          photo={photo}
          stage={stages.get(path)}
          state=""
          index={i}
          box={box}
          interactive={!!photo}
          dimmed={false}
          onSelect={onSelect}
          onOpen={onOpen}
        />
      );
    },
    [paths, photos, stages, onSelect, onOpen],
  );

  return (
    <div className="wall-scroller" ref={setScroller} data-testid="wall-scroller">
      <PhotoWall
        ref={wall}
        items={shown.items}
        scroller={scroller}
        renderTile={renderTile}
        layout={layout}
        selected={selection.selected}
        multi={selection.multi.size > 0 ? selection.multi : null}
        widthDelta={null}
      />
    </div>
  );
}
