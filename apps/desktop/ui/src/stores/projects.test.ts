import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { backend, deferred, tick } from '../test/fakeBridge';

vi.mock('../bridge/bridge', async () => (await import('../test/fakeBridge')).bridgeMock);

const P = await import('./projects');
const { BIN_MS } = P;

const NOW = 1_800_000_000_000;
const base = { overrides: {}, keepRatio: 0.3, count: 0, updated: 1 };
const proj = (id: string, extra: Record<string, unknown> = {}) => ({ id, name: id, folders: [`/photos/${id}`], ...base, ...extra });
const doc = (projects: unknown[], activeId: string | null = null) => JSON.stringify({ projects, activeId });
const saved = () => backend.calls.filter((c) => c.cmd === 'projects_save').map((c) => JSON.parse(c.args.json as string));

beforeEach(() => {
  backend.reset();
  P.resetProjectsForTests();
  localStorage.clear();
  backend.on('projects_save', () => null).on('forget_folders', () => null);
});

afterEach(() => vi.useRealTimers());

describe('loading the project list', () => {
  it('drops bin entries 7 days old to the millisecond, keeps younger ones, and saves the cleaned list', async () => {
    vi.useFakeTimers({ now: NOW, toFake: ['Date'] });
    backend.on('projects_load', () =>
      doc([proj('old', { trashed: NOW - BIN_MS }), proj('young', { trashed: NOW - BIN_MS + 1 }), proj('live')], 'young'),
    );
    await P.loadProjects();
    const s = P.projectsStore.get();
    expect(s.projects.map((p) => p.id)).toEqual(['young', 'live']);
    expect(s.activeId).toBeNull();
    expect(saved()).toHaveLength(1);
    expect(backend.calls.find((c) => c.cmd === 'forget_folders')?.args).toEqual({
      dirs: ['/photos/old'],
      keep: ['/photos/young', '/photos/live'],
    });
  });

  it('keeps only stars of kept or unmarked photos and marks them kept', async () => {
    backend.on('projects_load', () => doc([proj('a', { stars: { a: 5, b: 3 }, overrides: { b: 'reject' } })], 'a'));
    await P.loadProjects();
    const [p] = P.projectsStore.get().projects;
    expect(p!.stars).toEqual({ a: 5 });
    expect(p!.overrides).toEqual({ b: 'reject', a: 'keep' });
    expect(P.projectsStore.get().activeId).toBe('a');
    expect(saved()[0].projects[0].overrides).toEqual({ b: 'reject', a: 'keep' });
  });

  it('leaves a clean file alone', async () => {
    backend.on('projects_load', () => doc([proj('a', { stars: { x: 2 }, overrides: { x: 'keep' } })]));
    await P.loadProjects();
    expect(saved()).toEqual([]);
    expect(P.projectsStore.get().loadError).toBeNull();
  });

  it.each([
    ['not JSON', '{"projects": ['],
    ['projects not a list', '{"projects": {"a": 1}}'],
  ])('sets a file aside when it is %s and starts empty', async (_what, text) => {
    backend.on('projects_load', () => text).on('projects_quarantine', () => '/d/projects.json.corrupt-1');
    await P.loadProjects();
    const s = P.projectsStore.get();
    expect(s).toMatchObject({ loaded: true, projects: [], loadError: 'corrupt', readOnly: false });
    expect(backend.count('projects_quarantine')).toBe(1);
  });

  it('says so when the back end set aside a file that was not text', async () => {
    localStorage.setItem('zl.projects', JSON.stringify({ projects: [], activeId: null }));
    backend.on('projects_load', () => ({ set_aside: '/d/projects.json.corrupt-1' })).on('projects_save', () => null);
    await P.loadProjects();
    expect(P.projectsStore.get()).toMatchObject({ loaded: true, projects: [], loadError: 'corrupt', readOnly: false });
    // Not taken for "no file yet": the older list in web storage does not come back.
    expect(backend.count('projects_quarantine')).toBe(0);
    expect(saved()).toEqual([]);
  });

  it('never writes over a file it could neither parse nor set aside', async () => {
    vi.useFakeTimers();
    backend.on('projects_load', () => 'garbage').on('projects_quarantine', () => {
      throw 'EBUSY: projects.json';
    });
    await P.loadProjects();
    expect(P.projectsStore.get()).toMatchObject({ readOnly: true, loadError: 'EBUSY: projects.json' });
    P.createProject('new', ['/x']);
    await vi.advanceTimersByTimeAsync(1000);
    await P.saveUnsaved();
    expect(saved()).toEqual([]);
    expect(P.projectsStore.get().saveError).toBe('EBUSY: projects.json');
  });

  it('is read-only when the file cannot be read at all', async () => {
    backend.on('projects_load', () => {
      throw 'EIO: projects.json';
    });
    await P.loadProjects();
    expect(P.projectsStore.get()).toMatchObject({ loaded: true, readOnly: true, loadError: 'EIO: projects.json' });
    expect(backend.count('projects_quarantine')).toBe(0);
  });

  it('is not called unreadable when the program was not reached: it waits, loaded later', async () => {
    backend.on('projects_load', () => {
      throw 'Zephlin is not running';
    });
    await P.loadProjects();
    expect(P.projectsStore.get()).toMatchObject({ loaded: false, readOnly: false, loadError: null });
  });

  it('takes the older list from web storage when there is no file yet and writes it at once', async () => {
    localStorage.setItem('zl.projects', doc([proj('kept')]));
    backend.on('projects_load', () => null);
    await P.loadProjects();
    expect(P.projectsStore.get().projects.map((p) => p.id)).toEqual(['kept']);
    expect(saved()[0].projects[0].id).toBe('kept');
  });

  it('loads once per page life', async () => {
    backend.on('projects_load', () => null);
    await Promise.all([P.loadProjects(), P.loadProjects()]);
    expect(backend.count('projects_load')).toBe(1);
  });
});

describe('saving', () => {
  beforeEach(async () => {
    backend.on('projects_load', () => doc([proj('a')]));
    await P.loadProjects();
    vi.useFakeTimers();
  });

  it('sends ten quick changes as one save', async () => {
    for (let i = 0; i < 10; i += 1) P.updateProject('a', { count: i });
    await vi.advanceTimersByTimeAsync(299);
    expect(saved()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(saved()).toHaveLength(1);
    expect(saved()[0].projects[0].count).toBe(9);
  });

  it('repeats a running save exactly once for changes made meanwhile, with the latest list', async () => {
    const first = deferred<null>();
    let n = 0;
    backend.on('projects_save', () => (n++ === 0 ? first.promise : null));
    P.updateProject('a', { count: 1 });
    await vi.advanceTimersByTimeAsync(300);
    P.updateProject('a', { count: 2 });
    await vi.advanceTimersByTimeAsync(300);
    P.updateProject('a', { count: 3 });
    await vi.advanceTimersByTimeAsync(300);
    expect(saved()).toHaveLength(1);
    first.resolve(null);
    await vi.advanceTimersByTimeAsync(0);
    expect(saved().map((d) => d.projects[0].count)).toEqual([1, 3]);
  });

  it('keeps the list and the error when a save fails, and retries on the next change', async () => {
    backend.on('projects_save', () => {
      throw 'space: need 1 MB';
    });
    P.renameProject('a', 'Wedding');
    await vi.advanceTimersByTimeAsync(300);
    expect(P.projectsStore.get().saveError).toBe('space: need 1 MB');
    backend.on('projects_save', () => null);
    P.renameProject('a', 'Wedding 2');
    await P.saveUnsaved();
    expect(P.projectsStore.get().saveError).toBeNull();
    expect(P.projectsStore.get().projects[0]!.name).toBe('Wedding 2');
  });

  // Marks made while the disk was full reach it once there is room, with no other change.
  it('tries a refused save again every few seconds until the disk takes it, and then no more', async () => {
    let room = false;
    backend.on('projects_save', () => {
      if (!room) throw 'space:/d: 4096:0';
    });
    P.updateProject('a', { overrides: { '/photos/a/IMG_1.jpg': 'review' } });
    await vi.advanceTimersByTimeAsync(300);
    expect(saved()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(P.RETRY_DELAY - 1);
    expect(saved()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(saved()).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(P.RETRY_DELAY);
    expect(saved()).toHaveLength(3);
    expect(P.projectsStore.get().saveError).toBe('space:/d: 4096:0');
    room = true;
    await vi.advanceTimersByTimeAsync(P.RETRY_DELAY);
    expect(saved()).toHaveLength(4);
    expect(saved()[3].projects[0].overrides).toEqual({ '/photos/a/IMG_1.jpg': 'review' });
    expect(P.projectsStore.get()).toMatchObject({ saveError: null, saved: JSON.stringify(saved()[3]) });
    await vi.advanceTimersByTimeAsync(10 * P.RETRY_DELAY);
    expect(saved()).toHaveLength(4);
  });

  it('tries a refused save at once when asked (the user back at the tab), and only then', async () => {
    let room = false;
    backend.on('projects_save', () => {
      if (!room) throw '/d/projects.json.tmp: Permission denied';
    });
    // Nothing refused: nothing to try.
    await P.retryRefused();
    expect(saved()).toHaveLength(0);
    P.updateProject('a', { note: 'x' });
    await vi.advanceTimersByTimeAsync(300);
    room = true;
    await P.retryRefused();
    expect(saved()).toHaveLength(2);
    expect(P.projectsStore.get().saveError).toBeNull();
    await P.retryRefused();
    await vi.advanceTimersByTimeAsync(10 * P.RETRY_DELAY);
    expect(saved()).toHaveLength(2);
  });

  // The program down or another page holding it is not a refusal: the page tries again when
  // it has the program back, not on a timer.
  it.each(['Zephlin is not running', 'another page has taken Zephlin'])('does not retry on a timer a save that was not refused (%s)', async (error) => {
    backend.on('projects_save', () => {
      throw error;
    });
    P.updateProject('a', { note: 'x' });
    await vi.advanceTimersByTimeAsync(300 + 10 * P.RETRY_DELAY);
    expect(saved()).toHaveLength(1);
    await P.retryRefused();
    expect(saved()).toHaveLength(1);
  });

  // A page going away or a program that quits: the request is out before the call returns.
  it('sends a refused save again at once when the page flushes, as it goes away or the program quits', async () => {
    backend.on('projects_save', () => {
      throw 'space:/d: 4096:0';
    });
    P.updateProject('a', { overrides: { '/photos/a/IMG_2.jpg': 'reject' } });
    await vi.advanceTimersByTimeAsync(300);
    expect(saved()).toHaveLength(1);
    backend.on('projects_save', () => null);
    const flushed = P.saveUnsaved();
    expect(saved()).toHaveLength(2);
    expect(await flushed).toBe(true);
    expect(saved()[1].projects[0].overrides).toEqual({ '/photos/a/IMG_2.jpg': 'reject' });
  });

  // The page will hear no answer once it has gone: what it has not seen kept goes at once,
  // beside a save still on its way, whose refusal it could not answer with another.
  it('sends what is not known to be kept as the tab goes away, also beside a save on its way', async () => {
    P.saveBeforeLeaving();
    expect(saved()).toHaveLength(0);
    P.updateProject('a', { note: 'scheduled' });
    P.saveBeforeLeaving();
    expect(saved().map((d) => d.projects[0].note)).toEqual(['scheduled']);
    await vi.advanceTimersByTimeAsync(300);
    expect(saved()).toHaveLength(1);
    const answer = deferred<null>();
    backend.on('projects_save', () => answer.promise);
    P.updateProject('a', { overrides: { '/photos/a/IMG_4.jpg': 'review' } });
    await vi.advanceTimersByTimeAsync(300);
    expect(saved()).toHaveLength(2);
    P.saveBeforeLeaving();
    expect(saved()).toHaveLength(3);
    expect(saved()[2].projects[0].overrides).toEqual({ '/photos/a/IMG_4.jpg': 'review' });
  });

  it('flushes a scheduled save at once', async () => {
    P.updateProject('a', { note: 'x' });
    await P.saveUnsaved();
    expect(saved()).toHaveLength(1);
  });

  it('tells what the page shows beyond the last save the back end took: marks, stars and other changes, by name', async () => {
    const unsaved = () => P.unsavedChanges(P.projectsStore.get());
    expect(unsaved()).toBeNull();
    // The program is down: the saves never go out.
    const { linkStore } = await import('../bridge/bridge');
    linkStore.set('lost');
    backend.on('projects_save', () => {
      throw 'Zephlin is not running';
    });
    P.updateProject('a', { overrides: { '/photos/a/IMG_2.jpg': 'review', '/photos/a/IMG_1.jpg': 'keep' }, stars: { '/photos/a/IMG_1.jpg': 3 } });
    // Bookkeeping the page does as it shows a project is not the user's change.
    P.updateProject('a', { count: 40, cover: ['/photos/a/IMG_1.jpg'] });
    P.createProject('Trip', ['/t']);
    expect(P.saveUnsaved()).resolves.toBe(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(unsaved()).toEqual({
      photos: [
        { project: 'a', photo: 'IMG_1.jpg', mark: 'keep', stars: 3 },
        { project: 'a', photo: 'IMG_2.jpg', mark: 'review' },
      ],
      projects: ['Trip'],
      uncertain: false,
    });
    // Once the back end takes it, nothing is left; a later change counts from there.
    linkStore.set('open');
    backend.on('projects_save', () => null);
    expect(await P.saveUnsaved()).toBe(true);
    expect(unsaved()).toBeNull();
    P.updateProject('a', { overrides: { '/photos/a/IMG_2.jpg': 'review' } });
    P.renameProject(P.projectsStore.get().projects[1]!.id, 'Trip 2');
    expect(unsaved()).toEqual({ photos: [{ project: 'a', photo: 'IMG_1.jpg', mark: null }], projects: ['Trip 2'], uncertain: false });
  });

  it.each([
    ['the program was not reached', 'Zephlin is not running', null],
    ['another page had the program', 'another page has taken Zephlin', null],
    ['the disk refused', 'space: projects.json:10:5', 'space: projects.json:10:5'],
    ['it could not be written', '/d/projects.json.tmp: Permission denied', '/d/projects.json.tmp: Permission denied'],
  ])('speaks of the disk only when the disk refused (%s)', async (_what, error, refusal) => {
    backend.on('projects_save', () => {
      throw error;
    });
    P.updateProject('a', { note: 'x' });
    await P.saveUnsaved();
    expect(P.diskRefusal(P.projectsStore.get().saveError)).toBe(refusal);
  });

  it.each(['Zephlin is not running', "this page's session has ended"])('counts a save whose answer was lost with its socket as one that may have been kept (%s)', async (lost) => {
    const answer = deferred<null>();
    backend.on('projects_save', () => answer.promise);
    P.updateProject('a', { overrides: { '/photos/a/IMG_3.jpg': 'reject' } });
    const saving = P.saveUnsaved();
    expect(P.projectsStore.get().saving).toBe(true);
    answer.reject(lost);
    await saving;
    expect(P.projectsStore.get().saving).toBe(false);
    expect(P.unsavedChanges(P.projectsStore.get())?.uncertain).toBe(true);
    // Sent again and refused: the first may still have been kept.
    backend.on('projects_save', () => {
      throw 'another page has taken Zephlin';
    });
    expect(await P.saveUnsaved()).toBe(false);
    expect(P.unsavedChanges(P.projectsStore.get())?.uncertain).toBe(true);
    backend.on('projects_save', () => null);
    expect(await P.saveUnsaved()).toBe(true);
    expect(P.projectsStore.get().unanswered).toBe(false);
  });
});

describe('project operations', () => {
  beforeEach(async () => {
    backend.on('projects_load', () => doc([proj('a'), proj('b', { folders: ['/photos/b', '/photos/c'] })]));
    await P.loadProjects();
  });

  it('refuses an empty name and trims the others', () => {
    expect(P.renameProject('a', '   ')).toBe(false);
    expect(P.renameProject('a', '  Trip ')).toBe(true);
    expect(P.projectsStore.get().projects[0]!.name).toBe('Trip');
  });

  it('trashes (closing it), restores without opening, and keeps updated as it was', () => {
    P.setActive('a');
    P.trashProject('a');
    let a = P.projectsStore.get().projects[0]!;
    expect(a.trashed).toBeTypeOf('number');
    expect(a.updated).toBe(1);
    expect(P.projectsStore.get().activeId).toBeNull();
    P.restoreProject('a');
    a = P.projectsStore.get().projects[0]!;
    expect('trashed' in a).toBe(false);
    expect(P.projectsStore.get().activeId).toBeNull();
  });

  it('forgets only the folders no remaining project uses when deleting or emptying the bin', async () => {
    P.trashProject('b');
    P.emptyBin();
    expect(P.projectsStore.get().projects.map((p) => p.id)).toEqual(['a']);
    expect(backend.calls.find((c) => c.cmd === 'forget_folders')?.args).toEqual({ dirs: ['/photos/b', '/photos/c'], keep: ['/photos/a'] });
    P.purgeExpired();
    expect(backend.count('forget_folders')).toBe(1);
  });

  it('opens the project of one dropped folder and makes a new one for two', async () => {
    expect(await P.openFolders([])).toBe(false);
    expect(await P.openFolders(['/photos/a'])).toBe(true);
    expect(P.projectsStore.get().activeId).toBe('a');
    expect(P.projectsStore.get().projects).toHaveLength(2);
    await P.openFolders(['/photos/a', '/more/shoot/']);
    const s = P.projectsStore.get();
    expect(s.projects).toHaveLength(3);
    expect(s.projects[2]).toMatchObject({ name: 'a', folders: ['/photos/a', '/more/shoot/'], keepRatio: 0.3, count: 0 });
    expect(s.activeId).toBe(s.projects[2]!.id);
    expect(s.projects[2]!.id).toMatch(/^p[0-9a-z]+$/);
  });

  it('makes the sample project once and flags only its first opening', async () => {
    backend.on('samples_folder', () => '/data/samples');
    expect(await P.openSamples('Sample photos')).toBe(true);
    const made = P.projectsStore.get().projects[2]!;
    expect(made).toMatchObject({ name: 'Sample photos', folders: ['/data/samples'], onePerGroup: true });
    P.setActive(null);
    expect(await P.openSamples('Sample photos')).toBe(true);
    expect(P.projectsStore.get().projects).toHaveLength(3);
    expect(P.projectsStore.get().activeId).toBe(made.id);
    expect(P.takeSampleFlag(made.id)).toBe(true);
    expect(P.takeSampleFlag(made.id)).toBe(false);
    backend.on('samples_folder', () => {
      throw 'EACCES';
    });
    expect(await P.openSamples('x')).toBe('EACCES');
  });

  it('names a project after the last part of its folder', () => {
    expect(['/a/b/', '/a/b', 'plain', '/'].map(P.lastPart)).toEqual(['b', 'b', 'plain', '/']);
  });

  it('keeps a project whose folders are gone', async () => {
    // The list never checks the disk: an unplugged drive must not cost the user a project.
    P.resetProjectsForTests();
    backend.on('projects_load', () => doc([proj('gone', { folders: ['/media/unplugged/shoot'] })]));
    await P.loadProjects();
    expect(P.projectsStore.get().projects.map((p) => p.id)).toEqual(['gone']);
    await tick();
    expect(saved()).toEqual([]);
  });
});
