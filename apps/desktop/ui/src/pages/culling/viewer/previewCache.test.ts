import { act, createElement } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from '../../../test/render';
import { backend, deferred, tick } from '../../../test/fakeBridge';

vi.mock('../../../bridge/bridge', async () => ({ ...(await import('../../../test/fakeBridge')).bridgeMock, fileUrl: (p: string) => `/asset${p}` }));

const { PREFETCH_PATIENCE_MS, dropPreview, loadedPreview, prefetchOrder, prefetchPreviews, requestPreview, resetPreviewsForTests, usePreview } = await import('./previewCache');

beforeEach(() => {
  backend.reset();
  resetPreviewsForTests();
});

describe('large-preview cache', () => {
  it('asks once per photo and size, failures included', async () => {
    backend.on('large_preview', ({ path }) => {
      if (path === '/p/bad.jpg') throw 'no preview';
      return `/cache/large${String(path)}.l.jpg`;
    });
    await Promise.all([requestPreview('/p/a.jpg', false), requestPreview('/p/a.jpg', false)]);
    expect(await requestPreview('/p/a.jpg', true)).toBe('/asset/cache/large/p/a.jpg.l.jpg');
    expect(await requestPreview('/p/bad.jpg', false)).toBeNull();
    expect(await requestPreview('/p/bad.jpg', false)).toBeNull();
    expect(backend.calls.map((c) => c.args)).toEqual([
      { path: '/p/a.jpg', full: false },
      { path: '/p/a.jpg', full: true },
      { path: '/p/bad.jpg', full: false },
    ]);
  });

  it('forgets both sizes of a rotated photo, also an answer still on its way', async () => {
    const late = deferred<string>();
    let n = 0;
    backend.on('large_preview', () => (++n === 2 ? late.promise : `/l/${n}.jpg`));
    await requestPreview('/p/a.jpg', false);
    void requestPreview('/p/a.jpg', true);
    dropPreview('/p/a.jpg');
    late.resolve('/l/old.jpg');
    await tick();
    expect(loadedPreview('/p/a.jpg', true)).toBeUndefined();
    expect(loadedPreview('/p/a.jpg', false)).toBeUndefined();
    await requestPreview('/p/a.jpg', false);
    expect(backend.count('large_preview')).toBe(3);
  });

  it('prefetches the neighbours nearest first and skips what is asked already', async () => {
    const nav = ['a', 'b', 'c', 'd', 'e', 'f'];
    expect(prefetchOrder(nav, 2)).toEqual(['d', 'b', 'e', 'a', 'f']);
    expect(prefetchOrder(nav, 0)).toEqual(['b', 'c', 'd']);
    backend.on('large_preview', ({ path }) => `/l${String(path)}`);
    await requestPreview('d', false);
    prefetchPreviews(prefetchOrder(nav, 2));
    for (let i = 0; i < 20; i++) await tick();
    expect(backend.calls.map((c) => c.args.path)).toEqual(['d', 'b', 'e', 'a', 'f']);
    expect(backend.calls.every((c) => c.args.full === false)).toBe(true);
  });

  it('prefetches one at a time, and a newer list replaces what still waits of an older one', async () => {
    const answers = new Map<string, ReturnType<typeof deferred<string>>>();
    backend.on('large_preview', ({ path }) => {
      const d = deferred<string>();
      answers.set(String(path), d);
      return d.promise;
    });
    const asked = () => backend.calls.map((c) => c.args.path);
    prefetchPreviews(['b', 'c', 'd']);
    await tick();
    expect(asked()).toEqual(['b']);
    // The viewer moved on before b was built: c and d are not wanted any more.
    prefetchPreviews(['x', 'c', 'y']);
    await tick();
    expect(asked()).toEqual(['b']);
    answers.get('b')!.resolve('/l/b');
    for (let i = 0; i < 5; i++) await tick();
    expect(asked()).toEqual(['b', 'x']);
    // What the view itself asks for meanwhile is not held back, and is not asked twice.
    void requestPreview('c', false);
    answers.get('x')!.resolve('/l/x');
    for (let i = 0; i < 5; i++) await tick();
    expect(asked()).toEqual(['b', 'x', 'c', 'y']);
    answers.get('c')!.resolve('/l/c');
    answers.get('y')!.resolve('/l/y');
    for (let i = 0; i < 5; i++) await tick();
    expect(loadedPreview('y', false)).toBe('/asset/l/y');
  });

  it('moves on to the next prefetch when a build takes very long, and keeps its late answer', async () => {
    vi.useFakeTimers();
    try {
      const slow = deferred<string>();
      backend.on('large_preview', ({ path }) => (path === 'a' ? slow.promise : `/l/${String(path)}`));
      prefetchPreviews(['a', 'b']);
      await vi.advanceTimersByTimeAsync(PREFETCH_PATIENCE_MS - 10);
      expect(backend.calls.map((c) => c.args.path)).toEqual(['a']);
      await vi.advanceTimersByTimeAsync(20);
      expect(backend.calls.map((c) => c.args.path)).toEqual(['a', 'b']);
      slow.resolve('/l/a');
      await vi.advanceTimersByTimeAsync(0);
      expect(loadedPreview('a', false)).toBe('/asset/l/a');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('usePreview', () => {
  it('asks again for a preview dropped while it is shown', async () => {
    let n = 0;
    backend.on('large_preview', () => `/l/${++n}.jpg`);
    let shown: string | null = null;
    function Probe() {
      shown = usePreview('/p/a.jpg', true, true);
      return null;
    }
    const view = await render(createElement(Probe));
    await act(async () => tick());
    expect(shown).toBe('/asset/l/1.jpg');
    await act(async () => dropPreview('/p/a.jpg'));
    await act(async () => tick());
    expect(shown).toBe('/asset/l/2.jpg');
    view.unmount();
  });
});
