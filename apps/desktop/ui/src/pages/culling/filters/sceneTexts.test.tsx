import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { backend, deferred } from '../../../test/fakeBridge';
import { render } from '../../../test/render';
import type { Photo } from '../wall/photo';

vi.mock('../../../bridge/bridge', async () => (await import('../../../test/fakeBridge')).bridgeMock);

const { useSceneTextSource, sceneTextStore, resetSceneTextsForTests, LIST_MS, SINGLE_MS } = await import('./sceneTexts');
const packs = await import('../../../stores/packs');

const photo = (i: number, scene: number): Photo => ({ path: `/s/${i}.jpg`, name: `${i}.jpg`, thumb: '', width: 3, height: 2, score: i / 10, group: i, scene, taken_at: null });
const photos = [photo(1, 7), photo(2, 8), photo(3, 8)];

function Source({ photos: list, locale }: { photos: Photo[]; locale: 'en' | 'zh-CN' }) {
  useSceneTextSource(true, list, locale);
  return null;
}

let unmount = () => {};
beforeEach(() => {
  vi.useFakeTimers();
  backend.reset();
  packs.resetPacksForTests();
  resetSceneTextsForTests();
  // The back end answers once its work is over; here it is still at it.
  backend.on('scene_text', () => new Promise(() => {}));
});
afterEach(() => {
  unmount();
  vi.useRealTimers();
});

const texts = () => Object.fromEntries(sceneTextStore.get().texts);

describe('scene texts', () => {
  it('asks for the scenes by size with their best photos, and again in another language', async () => {
    const view = await render(<Source photos={photos} locale="en" />);
    unmount = view.unmount;
    expect(backend.calls.filter((c) => c.cmd === 'scene_text').map((c) => c.args)).toEqual([
      { scenes: [{ id: 8, paths: ['/s/3.jpg', '/s/2.jpg'] }, { id: 7, paths: ['/s/1.jpg'] }], zh: false, caption: false },
    ]);
    expect(sceneTextStore.get().progress).toEqual({ done: 0, total: 2 });
    await view.rerender(<Source photos={photos} locale="zh-CN" />);
    expect(backend.calls.filter((c) => c.cmd === 'scene_text').map((c) => c.args.zh)).toEqual([false, true]);
  });

  it('applies lists after 50 ms and single texts 250 ms after the first of a burst', async () => {
    const view = await render(<Source photos={photos} locale="en" />);
    unmount = view.unmount;
    await act(async () => {
      backend.emit('scene-texts', [{ id: 7, text: 'harbour' }, { bad: 1 }]);
      backend.emit('scene-text', { id: 8, text: 'boats at dusk' });
    });
    await act(async () => vi.advanceTimersByTime(LIST_MS));
    expect(texts()).toEqual({ 7: 'harbour' });
    await act(async () => {
      vi.advanceTimersByTime(SINGLE_MS - LIST_MS - 10);
      backend.emit('scene-text', { id: 9, text: 'gulls' });
    });
    expect(texts()).toEqual({ 7: 'harbour' });
    await act(async () => vi.advanceTimersByTime(10));
    expect(texts()).toEqual({ 7: 'harbour', 8: 'boats at dusk', 9: 'gulls' });
  });

  it('follows the progress until it is done or the request ends, failed or not', async () => {
    const pending = deferred<null>();
    backend.on('scene_text', () => pending.promise);
    const view = await render(<Source photos={photos} locale="en" />);
    unmount = view.unmount;
    await act(async () => backend.emit('scene-text-progress', { done: 1, total: 2 }));
    expect(sceneTextStore.get().progress).toEqual({ done: 1, total: 2 });
    await act(async () => backend.emit('scene-text-progress', { done: 2, total: 2 }));
    expect(sceneTextStore.get().progress).toBeNull();
    // Without captions the last event leaves scenes uncounted; the answer ends the progress.
    await act(async () => backend.emit('scene-text-progress', { done: 0, total: 2 }));
    expect(sceneTextStore.get().progress).toEqual({ done: 0, total: 2 });
    await act(async () => pending.resolve(null));
    expect(sceneTextStore.get().progress).toBeNull();
    backend.on('scene_text', () => Promise.reject('busy'));
    await view.rerender(<Source photos={[...photos]} locale="en" />);
    await act(async () => {});
    expect(backend.count('scene_text')).toBe(2);
    expect(sceneTextStore.get().progress).toBeNull();
  });
});
