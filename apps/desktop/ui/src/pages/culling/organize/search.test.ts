import { act } from 'react';
import { createElement } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { backend, deferred } from '../../../test/fakeBridge';
import { render } from '../../../test/render';
import type { Project } from '../../../stores/projects';

vi.mock('../../../bridge/bridge', async () => (await import('../../../test/fakeBridge')).bridgeMock);

const { mergeSceneMatches, searchScope, useSearch } = await import('./search');
type State = ReturnType<typeof useSearch>;

const project = (id: string, extra: Partial<Project>): Project => ({ id, name: id, folders: [], overrides: {}, keepRatio: 1, count: 0, updated: 1, ...extra });
const hit = (path: string) => ({ path, name: path, thumb: '', width: 1, height: 1, score: 0.5 });

describe('search scope', () => {
  it('takes the open project when it takes part, else every taking-part project outside the bin', () => {
    const a = project('a', { folders: ['/p/a'] });
    const b = project('b', { folders: ['/p/b', '/p/a'], search: false });
    const c = project('c', { folders: ['/p/c'], trashed: Date.now() });
    const d = project('d', { folders: ['/p/d', '/p/a'] });
    expect(searchScope(a, [a, b, c, d])).toEqual(['/p/a']);
    expect(searchScope(b, [a, b, c, d])).toEqual([]);
    expect(searchScope(null, [a, b, c, d])).toEqual(['/p/a', '/p/d']);
  });
});

describe('scene matches', () => {
  const photos = [
    { path: 'p1', scene: 1, score: 0.2 },
    { path: 'p2', scene: 1, score: 0.9 },
    { path: 'p3', scene: 2, score: 0.5 },
    { path: 'p4', scene: 3, score: 0.7 },
  ];
  const scenes = new Map([
    [1, 'Fireworks over the river 烟花'],
    [2, 'A dog on the beach'],
  ]);
  it.each([
    ['fireworks', ['p4', 'p1'], ['p1', 'p2', 'p4']],
    ['烟', ['p4', 'p3'], ['p2', 'p1', 'p4', 'p3']],
    ['f', ['p4', 'p1'], ['p4', 'p1']],
    ['cat', ['p3'], ['p3']],
  ])('%s: hits %j become %j', (q, hits, want) => expect(mergeSceneMatches(q, hits.map(hit), photos, scenes)).toEqual(want));
});

describe('useSearch', () => {
  let state: State;
  function Probe({ dirs, allowed, reset }: { dirs: string[]; allowed: boolean; reset: string | null }) {
    state = useSearch(dirs, allowed, reset);
    return null;
  }
  beforeEach(() => {
    backend.reset();
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  it('indexes a scope with missing photos once, following its progress, then asks the status again', async () => {
    let ready = 2;
    const index = deferred<number>();
    backend.on('search_status', () => ({ available: true, ready, total: 5 })).on('search_index', () => index.promise);
    const view = await render(createElement(Probe, { dirs: ['/p/a'], allowed: true, reset: 'a' }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(state.progress).toBe(0);
    act(() => backend.emit('search-index-progress', { done: 2, total: 4 }));
    expect(state.progress).toBe(0.5);
    await view.rerender(createElement(Probe, { dirs: ['/p/a'], allowed: true, reset: 'a' }));
    ready = 5;
    await act(async () => index.resolve(3));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(state.progress).toBeNull();
    expect(state.status).toEqual({ available: true, ready: 5, total: 5 });
    expect(backend.count('search_index')).toBe(1);
    expect(backend.count('search_status')).toBe(2);
    view.unmount();
  });

  it('asks 250 ms after the last change, drops a stale answer and clears the query with the project', async () => {
    backend.on('search_status', () => ({ available: true, ready: 1, total: 1 }));
    const answers: ReturnType<typeof deferred<unknown>>[] = [];
    backend.on('search_photos', () => {
      const d = deferred<unknown>();
      answers.push(d);
      return d.promise;
    });
    const view = await render(createElement(Probe, { dirs: ['/p/a'], allowed: true, reset: 'a' }));
    act(() => state.setQuery('do'));
    await act(() => vi.advanceTimersByTimeAsync(200));
    act(() => state.setQuery('dog '));
    await act(() => vi.advanceTimersByTimeAsync(249));
    expect(backend.count('search_photos')).toBe(0);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(backend.calls.find((c) => c.cmd === 'search_photos')!.args).toEqual({ dirs: ['/p/a'], query: 'dog' });
    act(() => state.setQuery('cat'));
    await act(async () => answers[0]!.resolve([hit('dog.jpg')]));
    expect(state.hits).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(250));
    await act(async () => answers[1]!.reject('boom'));
    expect(state.hits).toEqual([]);
    await view.rerender(createElement(Probe, { dirs: ['/p/b'], allowed: true, reset: 'b' }));
    expect(state.query).toBe('');
    view.unmount();
  });
});
