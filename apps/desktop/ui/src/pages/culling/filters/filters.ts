// The workspace's filters and the numbers beside them. Every facet counts the photos that pass
// all the other filters but its own, so a number always says what picking it would show.
import type { Mark } from '../../../stores/projects';
import type { Photo } from '../wall/photo';

export type StatusFilter = 'all' | Mark | 'untouched';
export const STATUS_FILTERS: readonly StatusFilter[] = ['all', 'keep', 'review', 'reject', 'untouched'];

export interface Filters {
  status: StatusFilter;
  scene: number | null;
  person: number | null;
  star: number | null;
  // Only photos without companion files.
  pair: boolean;
}

export const NO_FILTERS: Filters = { status: 'all', scene: null, person: null, star: null, pair: false };

// What the filters read of a decision; the workspace's decisions carry more.
export interface DecisionLike {
  state: Mark;
  manual: boolean;
}

export interface FilterInput {
  photos: readonly Photo[];
  decisions: ReadonlyMap<string, DecisionLike>;
  // The project's stars by path.
  stars: Readonly<Record<string, number>> | undefined;
}

const RAW_EXTENSIONS = new Set([
  'dng', 'cr2', 'cr3', 'crw', 'nef', 'nrw', 'arw', 'srf', 'sr2', 'raf', 'orf', 'rw2', 'pef', 'srw',
  'x3f', '3fr', 'erf', 'kdc', 'mef', 'mos', 'mrw', 'raw', 'rwl', 'iiq', 'fff', 'dcr', 'k25', 'rwz',
]);

export function isRawPath(path: string): boolean {
  const dot = path.lastIndexOf('.');
  return dot >= 0 && dot > path.lastIndexOf('/') && RAW_EXTENSIONS.has(path.slice(dot + 1).toLowerCase());
}

export function companionsOf(photo: Photo): string[] {
  const c = photo.companions;
  return Array.isArray(c) ? c.filter((x): x is string => typeof x === 'string') : [];
}

export function starsOf(stars: FilterInput['stars'], path: string): number {
  const n = stars?.[path];
  return typeof n === 'number' && n >= 1 && n <= 5 ? Math.floor(n) : 0;
}

// The distinct person ids (0 and up) of a photo's faces.
export function peopleOf(photo: Photo): number[] {
  const ids = photo.people;
  if (!Array.isArray(ids)) return [];
  const out: number[] = [];
  for (const id of ids) if (typeof id === 'number' && Number.isInteger(id) && id >= 0 && !out.includes(id)) out.push(id);
  return out;
}

export function isHandled(d: DecisionLike | undefined, stars: number): boolean {
  return !!d?.manual || stars > 0;
}

// Which of the five filters one photo passes.
interface Passes {
  status: boolean;
  scene: boolean;
  person: boolean;
  stars: boolean;
  pair: boolean;
  handled: boolean;
  state: Mark | undefined;
  starCount: number;
  people: number[];
  unpaired: boolean;
}

function passes(photo: Photo, input: FilterInput, f: Filters): Passes {
  const d = input.decisions.get(photo.path);
  const starCount = starsOf(input.stars, photo.path);
  const handled = isHandled(d, starCount);
  const people = peopleOf(photo);
  const unpaired = companionsOf(photo).length === 0;
  return {
    status: f.status === 'all' || (f.status === 'untouched' ? !handled : d?.state === f.status),
    scene: f.scene === null || photo.scene === f.scene,
    person: f.person === null || people.includes(f.person),
    stars: f.star === null || starCount >= f.star,
    pair: !f.pair || unpaired,
    handled,
    state: d?.state,
    starCount,
    people,
    unpaired,
  };
}

export function passesFilters(photo: Photo, input: FilterInput, f: Filters): boolean {
  const p = passes(photo, input, f);
  return p.status && p.scene && p.person && p.stars && p.pair;
}

// The photos shown: those passing every filter, and the selected one wherever it stands, so a
// photo just marked out of the status shown does not vanish under the pointer.
export function filterPhotos<P extends Photo>(photos: readonly P[], input: Omit<FilterInput, 'photos'>, f: Filters, selected: string | null): P[] {
  const all = { ...input, photos };
  return photos.filter((p) => p.path === selected || passesFilters(p, all, f));
}

export interface StatusCounts {
  all: number;
  keep: number;
  review: number;
  reject: number;
  untouched: number;
}

export interface Facets {
  status: StatusCounts;
  // Scene id -> photos and handled photos of it.
  scenes: Map<number, { count: number; handled: number }>;
  people: Map<number, number>;
  // atLeast[n] and exact[n] for n = 1..5 (index 0 unused).
  atLeast: number[];
  exact: number[];
  unpaired: number;
  // Whether any photo has companion files or is a RAW file itself.
  anyPaired: boolean;
}

export const emptyStatus = (): StatusCounts => ({ all: 0, keep: 0, review: 0, reject: 0, untouched: 0 });

// One pass over the photos for all facets.
export function facetCounts(input: FilterInput, f: Filters): Facets {
  const out: Facets = {
    status: emptyStatus(),
    scenes: new Map(),
    people: new Map(),
    atLeast: [0, 0, 0, 0, 0, 0],
    exact: [0, 0, 0, 0, 0, 0],
    unpaired: 0,
    anyPaired: false,
  };
  for (const photo of input.photos) {
    const p = passes(photo, input, f);
    if (!p.unpaired || isRawPath(photo.path)) out.anyPaired = true;
    if (p.scene && p.person && p.stars && p.pair) {
      out.status.all++;
      if (p.state) out.status[p.state]++;
      if (!p.handled) out.status.untouched++;
    }
    if (p.status && p.person && p.stars && p.pair) {
      const s = out.scenes.get(photo.scene) ?? { count: 0, handled: 0 };
      s.count++;
      if (p.handled) s.handled++;
      out.scenes.set(photo.scene, s);
    }
    if (p.status && p.scene && p.stars && p.pair) {
      for (const id of p.people) out.people.set(id, (out.people.get(id) ?? 0) + 1);
    }
    if (p.status && p.scene && p.person && p.pair) {
      if (p.starCount > 0) out.exact[p.starCount]!++;
      for (let n = 1; n <= p.starCount; n++) out.atLeast[n]!++;
    }
    if (p.status && p.scene && p.person && p.stars && p.unpaired) out.unpaired++;
  }
  return out;
}

const score = (p: Photo) => (typeof p.score === 'number' && Number.isFinite(p.score) ? p.score : 0);

export interface SceneEntry {
  id: number;
  cover: Photo;
  total: number;
}

// Every scene of the project with its best photo, the largest first.
export function sceneEntries(photos: readonly Photo[]): SceneEntry[] {
  const byId = new Map<number, SceneEntry>();
  for (const p of photos) {
    const e = byId.get(p.scene);
    if (!e) byId.set(p.scene, { id: p.scene, cover: p, total: 1 });
    else {
      e.total++;
      if (score(p) > score(e.cover)) e.cover = p;
    }
  }
  return [...byId.values()].sort((a, b) => b.total - a.total);
}

export type FaceBox = [number, number, number, number];

export interface PersonEntry {
  id: number;
  total: number;
  photo: Photo;
  box: FaceBox;
}

function boxAt(photo: Photo, i: number): FaceBox | null {
  const boxes = photo.face_boxes;
  if (!Array.isArray(boxes)) return null;
  const b = boxes[i] as unknown;
  return Array.isArray(b) && b.length === 4 && b.every((v) => typeof v === 'number' && Number.isFinite(v)) ? (b as FaceBox) : null;
}

// Every recognised person with the photo of their largest face, the most frequent first.
export function personEntries(photos: readonly Photo[]): PersonEntry[] {
  const byId = new Map<number, PersonEntry & { area: number }>();
  for (const photo of photos) {
    const ids = Array.isArray(photo.people) ? photo.people : [];
    const seen = new Set<number>();
    ids.forEach((id, i) => {
      if (typeof id !== 'number' || !Number.isInteger(id) || id < 0) return;
      const e = byId.get(id);
      if (!seen.has(id)) {
        seen.add(id);
        if (e) e.total++;
      }
      const box = boxAt(photo, i);
      if (!box) {
        if (!e) byId.set(id, { id, total: 1, photo, box: [0, 0, 1, 1], area: -1 });
        return;
      }
      const area = box[2] * box[3];
      if (!e) byId.set(id, { id, total: 1, photo, box, area });
      else if (area > e.area) Object.assign(e, { photo, box, area });
    });
  }
  return [...byId.values()].sort((a, b) => b.total - a.total || a.id - b.id).map(({ id, total, photo, box }) => ({ id, total, photo, box }));
}

// Where a photo of w × h pixels is drawn so that a face box fills an n × n square with room.
export function faceCrop(n: number, box: FaceBox, w: number, h: number): { width: number; height: number; left: number; top: number } {
  const [x, y, bw, bh] = box;
  const side = Math.max(bw * w, bh * h) * 1.7;
  const k = side > 0 ? n / side : n / Math.max(1, w, h);
  return { width: w * k, height: h * k, left: n / 2 - (x + bw / 2) * w * k, top: n / 2 - (y + bh / 2) * h * k };
}

// The scene-text request: scenes by size, largest first, each with its six best photos.
export function sceneRequest(photos: readonly Photo[]): { id: number; paths: string[] }[] {
  const groups = new Map<number, Photo[]>();
  for (const p of photos) {
    const g = groups.get(p.scene);
    if (g) g.push(p);
    else groups.set(p.scene, [p]);
  }
  return [...groups.entries()]
    .sort((a, b) => b[1].length - a[1].length)
    .map(([id, list]) => ({
      id,
      paths: list
        .slice()
        .sort((a, b) => score(b) - score(a))
        .slice(0, 6)
        .map((p) => p.path),
    }));
}

export interface GalleryScene {
  id: number;
  // Best first.
  photos: Photo[];
  handled: number;
}

// The scenes of the photos passing every filter but the scene's, the largest first.
export function galleryScenes(input: FilterInput, f: Filters): GalleryScene[] {
  const byId = new Map<number, GalleryScene>();
  for (const photo of input.photos) {
    const p = passes(photo, input, f);
    if (!(p.status && p.person && p.stars && p.pair)) continue;
    let g = byId.get(photo.scene);
    if (!g) byId.set(photo.scene, (g = { id: photo.scene, photos: [], handled: 0 }));
    g.photos.push(photo);
    if (p.handled) g.handled++;
  }
  const out = [...byId.values()];
  for (const g of out) g.photos.sort((a, b) => score(b) - score(a));
  return out.sort((a, b) => b.photos.length - a.photos.length);
}
