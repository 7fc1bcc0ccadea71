// The list of photos the workspace shows and the navigation list the keys, the viewer and
// range selection walk: during an analysis every probed file in probe order (placeholders
// until analysed), afterwards the analysed photos in the project's sort order with its group
// boundaries; both narrowed by the filters, the selected photo always staying in.
import { photoRatio, type WallItem } from '../wall/layout';
import { groupEnds, readSort, sortPhotos, type Photo, type SortOrder } from '../wall/photo';
import { currentDecisions } from './flow';
import { filterPhotos } from '../filters/filters';
import { narrowBySearch, searchStore } from '../organize/searchState';
import { isHandled } from './rules';
import { live, useWorkspace, type Decision, type Filters, type ProbeFile, type Phase } from './state';
import type { Project } from '../../../stores/projects';
import { useStore } from '../../../stores/store';

export interface Shown {
  paths: string[];
  items: WallItem[];
  photos: ReadonlyMap<string, Photo>;
  // Only analysed photos take part in keys and range selection.
  nav: string[];
}

export interface ShownInput {
  phase: Phase;
  photos: readonly Photo[];
  files: readonly ProbeFile[];
  arrived: ReadonlyMap<string, Photo>;
  decisions: ReadonlyMap<string, Decision>;
  filters: Filters;
  selected: string | null;
  project: Pick<Project, 'stars'> | null;
  sort: SortOrder;
  // The paths of a search's result in its order; the search store's when not given.
  search?: readonly string[] | null;
}

export function passesStatus(path: string, f: Filters, decisions: ReadonlyMap<string, Decision>, project: Pick<Project, 'stars'> | null): boolean {
  if (f.status === 'all') return true;
  if (f.status === 'untouched') return !isHandled(path, decisions, project);
  return decisions.get(path)?.state === f.status;
}

export function shownList(input: ShownInput): Shown {
  const { phase, filters, selected, decisions, project } = input;
  if (phase === 'done') {
    const search = input.search === undefined ? searchStore.get().paths : input.search;
    const sorted = narrowBySearch(filterPhotos(sortPhotos(input.photos, input.sort), { decisions, stars: project?.stars }, filters, selected), search);
    const ends = input.sort === 'group' ? groupEnds(sorted) : sorted.map(() => false);
    const paths = sorted.map((p) => p.path);
    return {
      paths,
      items: sorted.map((p, i) => ({ key: p.path, ratio: photoRatio(p.width, p.height), gapAfter: ends[i]! })),
      photos: new Map(sorted.map((p) => [p.path, p])),
      nav: paths,
    };
  }
  const files = input.files.filter((f) => f.path === selected || passesStatus(f.path, filters, decisions, project));
  const arrived = input.arrived;
  return {
    paths: files.map((f) => f.path),
    items: files.map((f) => {
      const p = arrived.get(f.path);
      return { key: f.path, ratio: p ? photoRatio(p.width, p.height) : photoRatio(f.width, f.height), gapAfter: false };
    }),
    photos: arrived,
    nav: files.filter((f) => arrived.has(f.path)).map((f) => f.path),
  };
}

// Keeps the previous list object while its contents are unchanged, so the wall's layout
// memo does not run again on every event.
function sameItems(a: readonly WallItem[], b: readonly WallItem[]): boolean {
  return a.length === b.length && a.every((x, i) => x.key === b[i]!.key && x.ratio === b[i]!.ratio && x.gapAfter === b[i]!.gapAfter);
}

type Result = Shown & { decisions: ReadonlyMap<string, Decision> };

const EMPTY: Shown = { paths: [], items: [], photos: new Map(), nav: [] };
let latest: Shown = EMPTY;

// The list the views drew last, for the operations that run outside a render (keys, marks).
export const shownNow = (): Shown => latest;

// One computation per change for every view that shows the list (the wall, the side panels,
// the layouts): with thousands of files an event frame must not build it once per view.
let cache: { key: unknown[]; result: Result } | null = null;
let arrivedCopy: { tick: number; phase: string; map: ReadonlyMap<string, Photo> } | null = null;

function computeShown(
  tick: number,
  phase: ShownInput['phase'],
  photos: readonly Photo[],
  files: readonly ProbeFile[],
  answered: unknown,
  filters: Filters,
  selected: string | null,
  project: Project | null,
  search: readonly string[] | null,
): Result {
  const sort = readSort(project?.sort);
  const key = [tick, phase, photos, files, answered, filters, selected, project, search];
  if (cache && cache.key.every((v, i) => Object.is(v, key[i]))) return cache.result;
  const decisions = currentDecisions();
  // During an analysis the arrived map is changed in place; a copy per frame keeps the
  // tiles' memo honest.
  if (!arrivedCopy || arrivedCopy.tick !== tick || arrivedCopy.phase !== phase) arrivedCopy = { tick, phase, map: new Map(live.arrived) };
  const s = shownList({ phase, photos, files, arrived: arrivedCopy.map, decisions, filters, selected, project, sort, search });
  const before = cache?.result.items;
  if (before && sameItems(before, s.items)) s.items = before;
  latest = s;
  cache = { key, result: { ...s, decisions } };
  return cache.result;
}

export function useShownList(): Result {
  const phase = useWorkspace((s) => s.phase);
  const photos = useWorkspace((s) => s.photos);
  const files = useWorkspace((s) => s.files);
  const tick = useWorkspace((s) => s.tick);
  const filters = useWorkspace((s) => s.filters);
  const selected = useWorkspace((s) => s.selection.selected);
  const project = useWorkspace((s) => s.project);
  const answered = useWorkspace((s) => s.decisions);
  const search = useStore(searchStore).paths;
  return computeShown(tick, phase, photos, files, answered, filters, selected, project, search);
}
