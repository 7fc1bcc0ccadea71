import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { backend } from '../../test/fakeBridge';
import { click, render } from '../../test/render';
import type { Project } from '../../stores/projects';

vi.mock('../../bridge/bridge', async () => ({ ...(await import('../../test/fakeBridge')).bridgeMock, fileUrl: (p: string) => `/asset${p}` }));

const P = await import('../../stores/projects');
const { ProjectsHome } = await import('./ProjectsHome');
const { groupHits, HITS_PER_PROJECT } = await import('./homeState');
const { focusSearch } = await import('../culling/organize/searchState');
const { noteUnlisted } = await import('../../stores/unlisted');

const proj = (id: string, folders: string[], extra: Partial<Project> = {}): Project => ({ id, name: id, folders, overrides: {}, keepRatio: 0.3, count: 4, updated: 1, ...extra });
const hit = (path: string) => ({ path, name: path.split('/').pop()!, thumb: `/t${path}`, width: 300, height: 200, score: 1 });

async function until(check: () => boolean, what: string) {
  for (let i = 0; i < 200 && !check(); i += 1) await act(() => new Promise((r) => setTimeout(r, 10)));
  if (!check()) throw new Error(`never: ${what}`);
}

async function type(input: HTMLInputElement, text: string) {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

async function home(projects: Project[], props: Parameters<typeof ProjectsHome>[0] = {}) {
  backend.on('projects_load', () => JSON.stringify({ projects, activeId: null }));
  await P.loadProjects();
  return render(<ProjectsHome {...props} />);
}

beforeEach(() => {
  backend.reset();
  P.resetProjectsForTests();
  backend.on('projects_save', () => null).on('search_status', () => ({ available: false, ready: 0, total: 0 }));
});

describe('grouping search hits by project', () => {
  const a = proj('a', ['/photos/a']);
  const b = proj('b', ['/photos/b/', '/photos/a/inner']);
  it.each([
    ['the first project in list order wins, even over a deeper folder', ['/photos/a/inner/1.jpg'], [['a', 1]]],
    ['a folder matches only as a whole name', ['/photos/a2/1.jpg', '/photos/ab'], []],
    ['a folder written with a trailing slash still matches', ['/photos/b/x.jpg'], [['b', 1]]],
    ['groups follow the list, not the hits', ['/photos/b/x.jpg', '/photos/a/y.jpg'], [['a', 1], ['b', 1]]],
    ['hits of no project are dropped', ['/elsewhere/z.jpg'], []],
  ])('%s', (_, paths, want) => {
    expect(groupHits(paths.map(hit), [a, b]).map((g) => [g.project.id, g.hits.length])).toEqual(want);
  });

  it(`shows at most ${HITS_PER_PROJECT} hits of a project but counts them all`, () => {
    const many = Array.from({ length: 75 }, (_, i) => hit(`/photos/a/${i}.jpg`));
    const [g] = groupHits(many, [a]);
    expect(g!.hits).toHaveLength(HITS_PER_PROJECT);
    expect(g!.hits[0]!.path).toBe('/photos/a/0.jpg');
    expect(g!.total).toBe(75);
  });
});

describe('ProjectsHome', () => {
  it('marks the cards whose folders cannot be reached, keeping them listed', async () => {
    backend.on('dropped_folders', (args) => (args.paths as string[]).filter((p) => p.startsWith('/here')));
    const view = await home([proj('a', ['/here/a']), proj('b', ['/gone/b']), proj('c', ['/here/c', '/gone/c'])]);
    await until(() => view.el.querySelectorAll('[data-testid=card-unreachable]').length === 2, 'the marks');
    const cards = [...view.el.querySelectorAll('[data-testid=project-card]')];
    expect(cards.map((c) => c.querySelector('[data-testid=card-unreachable]')?.textContent ?? null)).toEqual([
      null,
      'Folder not reachable: drive unplugged or share offline?',
      'Some folders are not reachable',
    ]);
    expect(cards[1]!.classList.contains('unreachable')).toBe(true);
    view.unmount();
  });

  it('says on a card why a folder that is there cannot be read, and asks only of projects not in the bin', async () => {
    backend
      .on('dropped_folders', (args) => args.paths)
      .on('unlisted_folders', (args) => (args.paths as string[]).filter((p) => p.startsWith('/closed')).map((path) => ({ path, reason: path.endsWith('b') ? 'denied' : 'EHOSTDOWN' })));
    const view = await home([proj('a', ['/open/a']), proj('b', ['/open/x', '/closed/b'], { count: 0 }), proj('c', ['/closed/c']), proj('d', ['/closed/d'], { trashed: Date.now() })]);
    await until(() => view.el.querySelectorAll('[data-testid=card-unlisted]').length === 2, 'the lines');
    const cards = [...view.el.querySelectorAll('[data-testid=project-card]')];
    expect(cards.map((c) => c.querySelector('[data-testid=card-unlisted]')?.textContent ?? null)).toEqual([
      null,
      'Can’t read a folder: permission denied',
      'Can’t read a folder: EHOSTDOWN',
    ]);
    // Nothing is known of what the folder holds: not "No photos yet".
    expect(cards[1]!.querySelector('.card-cover')!.textContent).toBe('');
    expect(backend.calls.filter((c) => c.cmd === 'unlisted_folders').map((c) => c.args)).toEqual([{ paths: ['/closed/b', '/closed/c', '/open/a', '/open/x'] }]);
    // A folder deeper down that the project's workspace found it could not read is told too.
    await act(async () => noteUnlisted('a', [{ path: '/open/a/private', reason: 'io' }]));
    expect(cards[0]!.querySelector('[data-testid=card-unlisted]')?.textContent).toBe('Can’t read a folder: input/output error');
    await act(async () => noteUnlisted('a', []));
    expect(cards[0]!.querySelector('[data-testid=card-unlisted]')).toBeNull();
    view.unmount();
  });

  it('says "No photos yet" only on a card without photos', async () => {
    backend.on('dropped_folders', (args) => args.paths);
    const view = await home([proj('a', ['/p/a'], { count: 30 }), proj('b', ['/p/b'], { count: 0 }), proj('c', ['/p/c'], { cover: ['/t/1.jpg'] })]);
    const covers = [...view.el.querySelectorAll('[data-testid=project-card] .card-cover')];
    expect(covers.map((c) => [c.textContent, c.querySelectorAll('img').length])).toEqual([
      ['', 0],
      ['No photos yet', 0],
      ['', 1],
    ]);
    expect(view.el.querySelector('[data-testid=project-card]')!.textContent).toContain('30 photos');
    view.unmount();
  });

  it('marks nothing when the folders cannot be asked about', async () => {
    backend.on('dropped_folders', () => {
      throw 'no';
    });
    const view = await home([proj('b', ['/gone/b'])]);
    await until(() => backend.count('dropped_folders') === 1, 'the question');
    expect(view.el.querySelector('[data-testid=card-unreachable]')).toBeNull();
    view.unmount();
  });

  it('shows the running analysis on its card and the finished one as a banner that opens it', async () => {
    backend.on('dropped_folders', (args) => args.paths);
    const view = await home([proj('a', ['/p/a']), proj('b', ['/p/b'], { name: 'Wedding' })], {
      running: { id: 'a', done: 3, total: 12 },
      backgroundDone: { id: 'b', name: 'Wedding' },
    });
    const facts = [...view.el.querySelectorAll('.card-facts')].map((f) => f.textContent);
    expect(facts).toEqual(['Analyzing on this computer · 3 / 12', '4 photos · 1 folder']);
    expect(view.el.querySelector('[role=progressbar]')?.getAttribute('aria-valuenow')).toBe('3');
    const banner = view.el.querySelector('[data-testid=done-banner]')!;
    expect(banner.textContent).toContain('“Wedding” is done');
    await click(banner.querySelector('button.primary'));
    expect(P.projectsStore.get().activeId).toBe('b');
    view.unmount();
  });

  it('searches every project, groups the hits and opens the project of a picked one', async () => {
    backend.on('dropped_folders', (args) => args.paths);
    backend.on('search_status', () => ({ available: true, ready: 3, total: 3 }));
    backend.on('search_photos', (args) => (args.query === 'dog' ? [hit('/p/b/1.jpg'), hit('/p/a/2.jpg'), hit('/p/b/3.jpg')] : []));
    const picked: [string, string][] = [];
    const view = await home([proj('a', ['/p/a']), proj('b', ['/p/b']), proj('c', ['/p/c'], { search: false }), proj('d', ['/p/d'], { trashed: Date.now() })], {
      onPickHit: (id, path) => picked.push([id, path]),
    });
    await until(() => !!view.el.querySelector('[data-testid=search-field]'), 'the search box');
    expect(backend.calls.find((c) => c.cmd === 'search_status')?.args).toEqual({ dirs: ['/p/a', '/p/b'] });
    const field = view.el.querySelector<HTMLInputElement>('[data-testid=search-field]')!;
    // Command-F's target while no project is open.
    expect(await act(async () => focusSearch())).toBe(true);
    expect(document.activeElement).toBe(field);
    await type(field, 'dog');
    expect(view.el.querySelector('.project-grid')).toBeNull();
    await until(() => view.el.querySelectorAll('[data-testid=hit-group]').length === 2, 'the groups');
    const groups = [...view.el.querySelectorAll('[data-testid=hit-group]')];
    expect(groups.map((g) => [g.querySelector('h2')!.textContent, g.querySelectorAll('img').length])).toEqual([
      ['a 1', 1],
      ['b 2', 2],
    ]);
    await click(groups[1]!.querySelector('button.hit'));
    expect(picked).toEqual([['b', '/p/b/1.jpg']]);
    expect(field.value).toBe('');
    expect(view.el.querySelector('.project-grid')).not.toBeNull();

    await type(field, 'cat');
    await until(() => !!view.el.querySelector('.home-results.empty'), 'nothing found');
    expect(view.el.querySelector('.home-results')!.textContent).toBe('Nothing found for “cat”Try describing what is in the picture in other words.');
    view.unmount();
  });

  it('has no search box while search is not available', async () => {
    backend.on('dropped_folders', (args) => args.paths);
    const view = await home([proj('a', ['/p/a'])]);
    await until(() => backend.count('search_status') === 1, 'the status');
    expect(view.el.querySelector('[data-testid=search-field]')).toBeNull();
    expect(focusSearch()).toBe(false);
    view.unmount();
  });
});
