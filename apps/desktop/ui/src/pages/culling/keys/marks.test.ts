import { beforeEach, describe, expect, it, vi } from 'vitest';
import { backend, deferred, tick } from '../../../test/fakeBridge';

vi.mock('../../../bridge/bridge', async () => (await import('../../../test/fakeBridge')).bridgeMock);

const { projectsStore, resetProjectsForTests } = await import('../../../stores/projects');
const { DEFAULT_SETTINGS, settingsStore, updateSettings } = await import('../../../stores/settings');
const { createMarkOps } = await import('./marks');
const { emptyStacks } = await import('./undo');
type Project = import('../../../stores/projects').Project;
type Mark = import('../../../stores/projects').Mark;
type Photo = import('../wall/photo').Photo;
type Selection = import('../wall/selection').Selection;
type UndoRecord = import('./undo').UndoRecord;

const NAV = ['/a.jpg', '/b.jpg', '/c.jpg', '/d.jpg'];
const photo = (path: string, extra: Partial<Photo> = {}): Photo =>
  ({ path, name: path, thumb: `${path}.thumb`, width: 300, height: 200, score: 0.5, group: 0, scene: 0, taken_at: null, ...extra }) as Photo;

function setup(project: Partial<Project> = {}, opts: { suggested?: Record<string, Mark>; phase?: string; filter?: string; unseen?: Set<string> } = {}) {
  const p: Project = { id: 'p1', name: 'P', folders: ['/'], overrides: {}, keepRatio: 1, count: 4, updated: 0, ...project };
  projectsStore.set({ ...projectsStore.get(), projects: [p], activeId: 'p1', loaded: true });
  let stacks = emptyStacks();
  const photos = new Map(NAV.map((path) => [path, photo(path)]));
  let selection: Selection = { selected: null, multi: new Set(), anchor: null };
  const counters = { taste: 0, dock: 0 };
  const single: [string, Mark][] = [];
  const told: [string, string, string[]][] = [];
  const host = {
    project: () => projectsStore.get().projects.find((x) => x.id === 'p1'),
    phase: () => opts.phase ?? 'done',
    present: (path: string) => photos.has(path),
    decision: (path: string) => host.project()!.overrides[path] ?? opts.suggested?.[path] ?? 'review',
    stacks: () => stacks,
    setStacks: (next: ReturnType<typeof emptyStacks>) => (stacks = next),
    singleMark: (path: string, state: Mark) => single.push([path, state]),
    tasteChanged: () => counters.taste++,
    dockHint: () => counters.dock++,
    photo: (path: string) => photos.get(path),
    rotated: (ph: Photo) => photos.set(ph.path, ph),
    selection: () => selection,
    select: (s: Selection) => (selection = s),
    nav: () => NAV.filter((x) => photos.has(x)),
    statusFilter: () => opts.filter ?? 'all',
    outOfSight: (paths: readonly string[]) => paths.filter((p) => opts.unseen?.has(p)),
    tell: (way: string, record: UndoRecord, unseen: readonly string[]) => told.push([way, record.kind, [...unseen]]),
  };
  const ops = createMarkOps(host);
  const select = (selected: string | null, multi: string[] = []) => (selection = { selected, multi: new Set(multi), anchor: selected });
  return { ops, host, get stacks() { return stacks; }, photos, counters, single, told, select, sel: () => selection, proj: () => host.project()! };
}

beforeEach(() => {
  backend.reset();
  resetProjectsForTests();
  localStorage.clear();
  settingsStore.set(structuredClone(DEFAULT_SETTINGS));
  backend.on('projects_save', () => null).on('record_label', () => ({}));
});

describe('marks and stars', () => {
  it('marking a rated photo reject drops its stars, and one undo brings both back', () => {
    const t = setup({ overrides: { '/a.jpg': 'keep' }, stars: { '/a.jpg': 3 } });
    t.ops.mark([{ path: '/a.jpg', state: 'reject' }]);
    expect(t.proj().overrides).toEqual({ '/a.jpg': 'reject' });
    expect(t.proj().stars).toEqual({});
    expect(t.stacks.undo).toEqual([
      { kind: 'mark', items: [{ path: '/a.jpg', prev: 'keep', next: 'reject' }], stars: [{ path: '/a.jpg', prev: 3 }] },
    ]);
    expect(t.ops.undo()).toBe(true);
    expect(t.proj().overrides).toEqual({ '/a.jpg': 'keep' });
    expect(t.proj().stars).toEqual({ '/a.jpg': 3 });
    expect(t.ops.redo()).toBe(true);
    expect(t.proj()).toMatchObject({ overrides: { '/a.jpg': 'reject' }, stars: {} });
    expect(t.counters).toEqual({ taste: 3, dock: 1 });
  });

  it('pressing 4 on a suggested review keeps it with 4 stars in one step; 4 again clears only the stars', () => {
    const t = setup();
    t.select('/b.jpg');
    t.ops.rateTargets(4);
    expect(t.proj()).toMatchObject({ overrides: { '/b.jpg': 'keep' }, stars: { '/b.jpg': 4 } });
    expect(t.stacks.undo).toHaveLength(1);
    t.ops.rateTargets(4);
    expect(t.proj()).toMatchObject({ overrides: { '/b.jpg': 'keep' }, stars: {} });
    expect(t.stacks.undo.map((r) => r.kind)).toEqual(['mark', 'stars']);
    t.ops.undo();
    t.ops.undo();
    expect(t.proj().overrides).toEqual({});
    expect(t.proj().stars).toEqual({});
  });

  it('rates a photo the analysis keeps without marking it, and 0 clears every target', () => {
    const t = setup({}, { suggested: { '/a.jpg': 'keep', '/b.jpg': 'keep' } });
    t.select('/a.jpg', ['/a.jpg', '/b.jpg']);
    t.ops.rateTargets(2);
    expect(t.proj()).toMatchObject({ overrides: {}, stars: { '/a.jpg': 2, '/b.jpg': 2 } });
    expect(t.stacks.undo).toEqual([{ kind: 'stars', items: [{ path: '/a.jpg', next: 2 }, { path: '/b.jpg', next: 2 }] }]);
    t.ops.rateTargets(0);
    expect(t.proj().stars).toEqual({});
    t.ops.rateTargets(0);
    expect(t.stacks.undo).toHaveLength(2);
  });

  it('ignores photos that are gone and undo skips records of gone photos', () => {
    const t = setup();
    expect(t.ops.mark([{ path: '/nope.jpg', state: 'keep' }])).toBe(false);
    t.ops.mark([{ path: '/a.jpg', state: 'keep' }]);
    t.ops.mark([{ path: '/b.jpg', state: 'reject' }]);
    t.photos.delete('/b.jpg');
    expect(t.ops.undo()).toBe(true);
    expect(t.proj().overrides).toEqual({ '/b.jpg': 'reject' });
    expect(t.stacks.undo).toEqual([]);
    expect(t.stacks.redo).toHaveLength(1);
  });

  it('an undo right after a move to the Trash says so and undoes nothing else; the next one reaches the mark before', () => {
    const t = setup({}, { unseen: new Set(['/a.jpg']) });
    t.ops.mark([{ path: '/a.jpg', state: 'keep' }]);
    t.ops.mark([{ path: '/b.jpg', state: 'reject' }]);
    t.photos.delete('/b.jpg');
    t.ops.trashed(1, []);
    t.ops.trashed(0, []);
    expect(t.ops.undo()).toBe(true);
    expect(t.proj().overrides).toEqual({ '/a.jpg': 'keep', '/b.jpg': 'reject' });
    expect(t.told).toEqual([['undo', 'trash', []]]);
    expect(t.stacks.redo).toEqual([]);
    expect(t.ops.redo()).toBe(false);
    // The reject of the trashed photo is gone with it; the keep is out of sight and named.
    expect(t.ops.undo()).toBe(true);
    expect(t.proj().overrides).toEqual({ '/b.jpg': 'reject' });
    expect(t.told.at(-1)).toEqual(['undo', 'mark', ['/a.jpg']]);
    expect(t.ops.redo()).toBe(true);
    expect(t.told.at(-1)).toEqual(['redo', 'mark', ['/a.jpg']]);
    expect(t.told).toHaveLength(3);
  });

  it('names only the photos out of sight of an undo or redo, and nothing when all are in sight', () => {
    const t = setup({}, { unseen: new Set(['/c.jpg', '/d.jpg']) });
    t.select('/a.jpg', ['/a.jpg', '/c.jpg']);
    t.ops.markAndMove(t.ops.targets(), 'reject');
    t.ops.rate([{ path: '/a.jpg', n: 2 }]);
    t.ops.rate([{ path: '/d.jpg', n: 5 }]);
    expect(t.ops.undo()).toBe(true);
    expect(t.told).toEqual([['undo', 'mark', ['/d.jpg']]]);
    expect(t.ops.undo()).toBe(true);
    expect(t.ops.undo()).toBe(true);
    expect(t.told).toEqual([
      ['undo', 'mark', ['/d.jpg']],
      ['undo', 'mark', ['/c.jpg']],
    ]);
  });

  it('teaches the project’s style, and the single-mark shortcut only without cap, grouping or a running analysis', async () => {
    const t = setup({ style: 's1' });
    t.ops.mark([{ path: '/a.jpg', state: 'keep' }]);
    t.ops.mark([
      { path: '/b.jpg', state: 'reject' },
      { path: '/c.jpg', state: null },
    ]);
    t.ops.undo();
    expect(backend.calls.filter((c) => c.cmd === 'record_label').map((c) => c.args)).toEqual([
      { path: '/a.jpg', label: true, style: 's1' },
      { path: '/b.jpg', label: false, style: 's1' },
      { path: '/c.jpg', label: null, style: 's1' },
      { path: '/b.jpg', label: null, style: 's1' },
      { path: '/c.jpg', label: null, style: 's1' },
    ]);
    expect(t.single).toEqual([['/a.jpg', 'keep']]);
    for (const [project, phase] of [[{ keepCap: 0.3 }, 'done'], [{ onePerGroup: true }, 'done'], [{}, 'scanning']] as const) {
      const u = setup(project, { phase });
      u.ops.mark([{ path: '/a.jpg', state: 'keep' }]);
      expect(u.single).toEqual([]);
    }
    backend.calls = [];
    updateSettings({ learn: false });
    setup().ops.mark([{ path: '/a.jpg', state: 'keep' }]);
    setup({ learn: false }).ops.mark([{ path: '/a.jpg', state: 'keep' }]);
    await tick();
    expect(backend.count('record_label')).toBe(0);
  });
});

describe('moving after a mark', () => {
  it('with a status filter the selection goes to the next photo not marked, or back from the last', () => {
    const t = setup({}, { filter: 'review' });
    t.select('/b.jpg');
    t.ops.markAndMove(t.ops.targets(), 'keep');
    expect(t.sel()).toEqual({ selected: '/c.jpg', multi: new Set(), anchor: '/c.jpg' });
    t.select('/c.jpg', ['/c.jpg', '/d.jpg']);
    t.ops.markAndMove(t.ops.targets(), 'reject');
    expect(t.sel().selected).toBe('/b.jpg');
    expect(t.sel().multi.size).toBe(0);
  });

  it('advances by one after a single mark when the setting is on, never after clearing', () => {
    const t = setup();
    t.select('/a.jpg');
    t.ops.markAndMove(['/a.jpg'], 'keep');
    expect(t.sel().selected).toBe('/b.jpg');
    t.ops.markAndMove(['/b.jpg'], null);
    expect(t.sel().selected).toBe('/b.jpg');
    t.ops.markAndMove(['/d.jpg'], 'keep');
    expect(t.sel().selected).toBe('/b.jpg');
    updateSettings({ autoAdvance: false });
    t.ops.markAndMove(['/b.jpg'], 'keep');
    expect(t.sel().selected).toBe('/b.jpg');
  });

  it('marks the multi-selection in the order of the list', () => {
    const t = setup();
    t.select('/a.jpg', ['/d.jpg', '/a.jpg', '/zzz.jpg']);
    expect(t.ops.targets()).toEqual(['/a.jpg', '/d.jpg']);
    t.select('/gone.jpg');
    expect(t.ops.targets()).toEqual([]);
  });
});

describe('the other controls', () => {
  it('the dock and the compare view clear the user’s own mark on a second press; stars clear on the current value', () => {
    const t = setup({ overrides: { '/c.jpg': 'reject' } }, { suggested: { '/a.jpg': 'keep' } });
    t.select('/a.jpg');
    t.ops.dockMark('/a.jpg', 'keep');
    expect(t.proj().overrides).toEqual({ '/a.jpg': 'keep', '/c.jpg': 'reject' });
    expect(t.sel().selected).toBe('/b.jpg');
    t.ops.dockMark('/a.jpg', 'keep');
    expect(t.proj().overrides).toEqual({ '/c.jpg': 'reject' });
    t.select('/b.jpg', ['/b.jpg', '/d.jpg']);
    t.ops.dockMark('/d.jpg', 'reject');
    expect(t.proj().overrides).toEqual({ '/b.jpg': 'reject', '/c.jpg': 'reject', '/d.jpg': 'reject' });
    t.select('/a.jpg');
    t.ops.markInPlace('/c.jpg', 'reject');
    t.ops.markInPlace('/a.jpg', 'review');
    expect(t.proj().overrides).toEqual({ '/a.jpg': 'review', '/b.jpg': 'reject', '/d.jpg': 'reject' });
    expect(t.sel().selected).toBe('/a.jpg');
    t.ops.rateOne('/a.jpg', 5);
    expect(t.proj()).toMatchObject({ overrides: { '/a.jpg': 'keep' }, stars: { '/a.jpg': 5 } });
    t.ops.rateOne('/a.jpg', 5);
    expect(t.proj()).toMatchObject({ overrides: { '/a.jpg': 'keep' }, stars: {} });
  });
});

describe('turning a photo', () => {
  it('asks for the new angle, takes the answer into the list, and undoes with the other turn', async () => {
    const t = setup();
    t.photos.set('/a.jpg', photo('/a.jpg', { rotation: 270 }));
    const answers: number[] = [];
    backend.on('set_rotation', ({ path, deg }) => (answers.push(deg as number), photo(path as string, { thumb: `/t${deg}`, width: 200, height: 300, rotation: deg as number })));
    expect(await t.ops.rotate('/a.jpg', 1)).toBe(true);
    expect(t.photos.get('/a.jpg')).toMatchObject({ thumb: '/t0', width: 200, height: 300, rotation: 0 });
    expect(await t.ops.rotate('/a.jpg', -1)).toBe(true);
    expect(t.ops.undo()).toBe(true);
    await tick();
    expect(answers).toEqual([0, 270, 0]);
    expect(t.stacks.undo).toEqual([{ kind: 'rotate', path: '/a.jpg', dir: 1 }]);
    expect(t.stacks.redo).toEqual([{ kind: 'rotate', path: '/a.jpg', dir: -1 }]);
  });

  it('an undo pressed while the turn is on its way turns the photo back once the turn has landed', async () => {
    const t = setup();
    t.ops.mark([{ path: '/b.jpg', state: 'keep' }]);
    const first = deferred<Photo>();
    const asked: number[] = [];
    backend.on('set_rotation', ({ path, deg }) => {
      asked.push(deg as number);
      return asked.length === 1 ? first.promise : photo(path as string, { rotation: deg as number });
    });
    const done = t.ops.rotate('/a.jpg', 1);
    expect(t.ops.undo()).toBe(true);
    await tick();
    // The mark before the turn stays; the turn back waits for the turn's answer.
    expect(t.proj().overrides).toEqual({ '/b.jpg': 'keep' });
    expect(asked).toEqual([90]);
    first.resolve(photo('/a.jpg', { rotation: 90 }));
    expect(await done).toBe(true);
    await tick();
    expect(asked).toEqual([90, 0]);
    expect(t.photos.get('/a.jpg')!.rotation).toBe(0);
  });

  it('a failed turn changes nothing and records nothing', async () => {
    const t = setup();
    const answer = deferred<never>();
    backend.on('set_rotation', () => answer.promise);
    const done = t.ops.rotate('/a.jpg', 1);
    answer.reject('no cache entry');
    expect(await done).toBe(false);
    expect(t.photos.get('/a.jpg')!.thumb).toBe('/a.jpg.thumb');
    expect(t.stacks.undo).toEqual([]);
  });

  it('a turn that fails after an undo keeps the redo stack it found', async () => {
    const t = setup();
    t.ops.mark([{ path: '/b.jpg', state: 'keep' }]);
    expect(t.ops.undo()).toBe(true);
    const before = { undo: [...t.stacks.undo], redo: [...t.stacks.redo] };
    backend.on('set_rotation', () => Promise.reject('no cache entry'));
    expect(await t.ops.rotate('/a.jpg', 1)).toBe(false);
    expect(t.stacks).toEqual(before);
    expect(t.ops.redo()).toBe(true);
    expect(t.proj().overrides).toEqual({ '/b.jpg': 'keep' });
  });

  it('an undo of a turn still on its way sends nothing back when that turn fails', async () => {
    const t = setup();
    t.ops.mark([{ path: '/b.jpg', state: 'keep' }]);
    expect(t.ops.undo()).toBe(true);
    const before = { undo: [...t.stacks.undo], redo: [...t.stacks.redo] };
    const first = deferred<Photo>();
    const asked: number[] = [];
    backend.on('set_rotation', ({ path, deg }) => {
      asked.push(deg as number);
      return asked.length === 1 ? first.promise : photo(path as string, { rotation: deg as number });
    });
    const done = t.ops.rotate('/a.jpg', 1);
    expect(t.ops.undo()).toBe(true);
    first.reject('no cache entry');
    expect(await done).toBe(false);
    await tick();
    await tick();
    expect(asked).toEqual([90]);
    expect(t.photos.get('/a.jpg')!.rotation ?? 0).toBe(0);
    expect(t.stacks).toEqual(before);
  });
});
