import { describe, expect, it } from 'vitest';
import type { Photo } from '../wall/photo';
import {
  facetCounts,
  faceCrop,
  filterPhotos,
  galleryScenes,
  isRawPath,
  NO_FILTERS,
  personEntries,
  sceneEntries,
  sceneRequest,
  type DecisionLike,
  type Filters,
} from './filters';

const photo = (name: string, scene: number, extra: Partial<Photo> = {}): Photo => ({
  path: `/s/${name}.jpg`,
  name: `${name}.jpg`,
  thumb: `/t/${name}.jpg`,
  width: 600,
  height: 400,
  score: 0.5,
  group: scene,
  scene,
  taken_at: null,
  ...extra,
});

// Five photos over three scenes (a and d are neither marked nor rated): a kept by the analysis, b marked review with 3 stars and a
// RAW companion, c rejected with 5 stars and two faces of person 0, d without a decision,
// e marked keep with 1 star.
const photos: Photo[] = [
  photo('a', 1, { people: [0], score: 0.9 }),
  photo('b', 1, { companions: ['/s/b.nef'], score: 0.4 }),
  photo('c', 2, { people: [0, 1, 0], score: 0.2 }),
  photo('d', 2, { people: [1], score: 0.7 }),
  photo('e', 3, { score: 0.6 }),
];
const decisions = new Map<string, DecisionLike>([
  ['/s/a.jpg', { state: 'keep', manual: false }],
  ['/s/b.jpg', { state: 'review', manual: true }],
  ['/s/c.jpg', { state: 'reject', manual: false }],
  ['/s/e.jpg', { state: 'keep', manual: true }],
]);
const stars = { '/s/b.jpg': 3, '/s/c.jpg': 5, '/s/e.jpg': 1, '/s/gone.jpg': 4 };
const input = { photos, decisions, stars };
const f = (change: Partial<Filters>): Filters => ({ ...NO_FILTERS, ...change });

const scenesOf = (m: Map<number, { count: number; handled: number }>) => Object.fromEntries(m);

describe('facet counts', () => {
  it.each([
    {
      what: 'no filter',
      filters: f({}),
      status: { all: 5, keep: 2, review: 1, reject: 1, untouched: 2 },
      scenes: { 1: { count: 2, handled: 1 }, 2: { count: 2, handled: 1 }, 3: { count: 1, handled: 1 } },
      people: { 0: 2, 1: 2 },
      atLeast: [0, 3, 2, 2, 1, 1],
      exact: [0, 1, 0, 1, 0, 1],
      unpaired: 4,
    },
    {
      // The status counts ignore the status filter; the scene counts only count kept photos.
      what: 'status keep',
      filters: f({ status: 'keep' }),
      status: { all: 5, keep: 2, review: 1, reject: 1, untouched: 2 },
      scenes: { 1: { count: 1, handled: 0 }, 3: { count: 1, handled: 1 } },
      people: { 0: 1 },
      atLeast: [0, 1, 0, 0, 0, 0],
      exact: [0, 1, 0, 0, 0, 0],
      unpaired: 2,
    },
    {
      what: 'untouched: neither marked nor rated',
      filters: f({ status: 'untouched' }),
      status: { all: 5, keep: 2, review: 1, reject: 1, untouched: 2 },
      scenes: { 1: { count: 1, handled: 0 }, 2: { count: 1, handled: 0 } },
      people: { 0: 1, 1: 1 },
      atLeast: [0, 0, 0, 0, 0, 0],
      exact: [0, 0, 0, 0, 0, 0],
      unpaired: 2,
    },
    {
      // 3 stars and up keeps b (3) and c (5); the star facet itself ignores it.
      what: 'stars 3',
      filters: f({ star: 3 }),
      status: { all: 2, keep: 0, review: 1, reject: 1, untouched: 0 },
      scenes: { 1: { count: 1, handled: 1 }, 2: { count: 1, handled: 1 } },
      people: { 0: 1, 1: 1 },
      atLeast: [0, 3, 2, 2, 1, 1],
      exact: [0, 1, 0, 1, 0, 1],
      unpaired: 1,
    },
    {
      // A person counts a photo once however many of its faces are theirs.
      what: 'person 0 and scene 2',
      filters: f({ person: 0, scene: 2 }),
      status: { all: 1, keep: 0, review: 0, reject: 1, untouched: 0 },
      scenes: { 1: { count: 1, handled: 0 }, 2: { count: 1, handled: 1 } },
      people: { 0: 1, 1: 2 },
      atLeast: [0, 1, 1, 1, 1, 1],
      exact: [0, 0, 0, 0, 0, 1],
      unpaired: 1,
    },
    {
      what: 'unpaired only',
      filters: f({ pair: true }),
      status: { all: 4, keep: 2, review: 0, reject: 1, untouched: 2 },
      scenes: { 1: { count: 1, handled: 0 }, 2: { count: 2, handled: 1 }, 3: { count: 1, handled: 1 } },
      people: { 0: 2, 1: 2 },
      atLeast: [0, 2, 1, 1, 1, 1],
      exact: [0, 1, 0, 0, 0, 1],
      unpaired: 4,
    },
  ])('$what', ({ filters, status, scenes, people, atLeast, exact, unpaired }) => {
    const got = facetCounts(input, filters);
    expect(got.status).toEqual(status);
    expect(scenesOf(got.scenes)).toEqual(scenes);
    expect(Object.fromEntries(got.people)).toEqual(people);
    expect(got.atLeast).toEqual(atLeast);
    expect(got.exact).toEqual(exact);
    expect(got.unpaired).toBe(unpaired);
    expect(got.anyPaired).toBe(true);
  });

  it('sees a RAW photo without companions as paired material, and plain JPEGs as none', () => {
    expect(facetCounts({ ...input, photos: [photo('a', 1)] }, NO_FILTERS).anyPaired).toBe(false);
    expect(facetCounts({ ...input, photos: [photo('a', 1, { path: '/s/A.NEF' })] }, NO_FILTERS).anyPaired).toBe(true);
    expect([isRawPath('/s/x.Cr3'), isRawPath('/s.nef/x'), isRawPath('/s/x.jpg')]).toEqual([true, false, false]);
  });

  it('reads odd stars and people as none', () => {
    const odd = [photo('x', 1, { people: [-1, 'z', 2.5] as never })];
    const got = facetCounts({ photos: odd, decisions: new Map(), stars: { '/s/x.jpg': 9 } }, NO_FILTERS);
    expect(got.people.size).toBe(0);
    expect(got.atLeast[1]).toBe(0);
    expect(got.status.untouched).toBe(1);
  });
});

describe('the photos shown', () => {
  it('keeps the selected photo though it fails the filters', () => {
    const kept = (sel: string | null) => filterPhotos(photos, { decisions, stars }, f({ status: 'keep' }), sel).map((p) => p.name);
    expect(kept(null)).toEqual(['a.jpg', 'e.jpg']);
    expect(kept('/s/c.jpg')).toEqual(['a.jpg', 'c.jpg', 'e.jpg']);
  });
});

describe('scene and person entries', () => {
  it('cover each scene with its best photo, largest scene first', () => {
    const more = [...photos, photo('f', 3, { score: 0.95 }), photo('g', 3, { score: 0.1 })];
    expect(sceneEntries(more).map((s) => [s.id, s.cover.name, s.total])).toEqual([
      [3, 'f.jpg', 3],
      [1, 'a.jpg', 2],
      [2, 'd.jpg', 2],
    ]);
  });

  it('show each person by their largest face, most photos first, then by id', () => {
    const faces = [
      photo('p', 1, { people: [2, 5], face_boxes: [[0.1, 0.1, 0.1, 0.1], [0, 0, 0.2, 0.2]] }),
      photo('q', 1, { people: [5, 2], face_boxes: [[0, 0, 0.1, 0.1], [0.5, 0.5, 0.3, 0.2]] }),
      photo('r', 1, { people: [7], face_boxes: [[0, 0, 0.5, 0.5]] }),
    ];
    expect(personEntries(faces).map((p) => [p.id, p.total, p.photo.name, p.box])).toEqual([
      [2, 2, 'q.jpg', [0.5, 0.5, 0.3, 0.2]],
      [5, 2, 'p.jpg', [0, 0, 0.2, 0.2]],
      [7, 1, 'r.jpg', [0, 0, 0.5, 0.5]],
    ]);
  });

  it('crop a face to fill the square with room around it', () => {
    // A 100 × 50 px face at (200, 100) on 1000 × 500: scale 44 / 170, centred on (250, 125).
    const c = faceCrop(44, [0.2, 0.2, 0.1, 0.1], 1000, 500);
    const k = 44 / 170;
    expect(c.width).toBeCloseTo(1000 * k);
    expect(c.height).toBeCloseTo(500 * k);
    expect(c.left).toBeCloseTo(22 - 250 * k);
    expect(c.top).toBeCloseTo(22 - 125 * k);
  });

  it('ask for scene texts with each scene’s six best photos, largest scene first', () => {
    const many = Array.from({ length: 8 }, (_, i) => photo(`m${i}`, 9, { score: i / 10 }));
    const req = sceneRequest([...photos, ...many]);
    expect(req.map((r) => r.id)).toEqual([9, 1, 2, 3]);
    expect(req[0]!.paths).toEqual(['/s/m7.jpg', '/s/m6.jpg', '/s/m5.jpg', '/s/m4.jpg', '/s/m3.jpg', '/s/m2.jpg']);
  });

  it('gather the gallery’s scenes under the other filters, best photo first', () => {
    const got = galleryScenes(input, f({ scene: 3, status: 'keep' }));
    expect(got.map((g) => [g.id, g.photos.map((p) => p.name), g.handled])).toEqual([
      [1, ['a.jpg'], 0],
      [3, ['e.jpg'], 1],
    ]);
  });
});
