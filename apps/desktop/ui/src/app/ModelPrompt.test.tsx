import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { backend, deferred, tick } from '../test/fakeBridge';
import { click, render } from '../test/render';
import { translate } from '../i18n/i18n';

vi.mock('../bridge/bridge', async () => (await import('../test/fakeBridge')).bridgeMock);

const packs = await import('../stores/packs');
const { ModelPrompt, progressLine } = await import('./ModelPrompt');
const { Sidebar } = await import('./Sidebar');

const t = (k: string, v?: Record<string, string | number>) => translate('en', k, v);
const base = { id: 'high', ids: ['high'], sizes: [], phase: 'downloading' as const, bytes: 0, error: '', hidden: false, offerStandard: false, statusFailed: false };

describe('progress line', () => {
  it.each([
    [{ done: 0, total: 0, speed: 0, stage: 'connecting', retry: 0 }, '0 kB / 0 kB · 0% · Connecting…'],
    [{ done: 5e6, total: 1e7, speed: 2e6, stage: 'downloading', retry: 0 }, '5 MB / 10 MB · 50% · 2 MB/s'],
    [{ done: 5e6, total: 1e7, speed: 0, stage: 'retrying', retry: 2 }, '5 MB / 10 MB · 50% · Reconnecting (attempt 2)…'],
    [{ done: 2e7, total: 1e7, speed: 0, stage: 'verifying', retry: 0 }, '20 MB / 10 MB · 100% · Verifying…'],
  ])('%o', (p, want) => {
    expect(progressLine(t, 'en', { ...base, ...p })).toBe(want);
  });
});

describe('ModelPrompt', () => {
  beforeEach(() => {
    backend.reset();
    packs.resetPacksForTests();
  });

  it('asks, downloads, hides to the sidebar and comes back from it', async () => {
    backend.on('packs_status', () => [{ id: 'ultra', installed: false, bundled: false, bytes: 0 }]);
    backend.on('pack_size', () => 3_000_000);
    const dl = deferred<null>();
    backend.on('pack_download', () => dl.promise);
    const view = await render(
      <>
        <ModelPrompt />
        <Sidebar />
      </>,
    );
    await act(async () => {
      void packs.ensurePack('ultra', true);
      for (let i = 0; i < 5; i++) await tick();
    });
    const buttons = () => [...view.el.querySelectorAll('[role=dialog] button')].map((b) => b.textContent);
    expect(view.el.querySelector('[role=dialog] h2')?.textContent).toBe('Download the ultra model?');
    // The size never wraps away from its number.
    expect(buttons()).toEqual(['Cancel', 'Use the standard model for now', 'Download (3\u00a0MB)']);
    await click([...view.el.querySelectorAll('button')].find((b) => b.textContent === 'Download (3\u00a0MB)')!);
    await act(async () => {
      for (let i = 0; i < 5; i++) await tick();
      backend.emit('model-progress', { done: 1_500_000, total: 3_000_000, speed: 1e6, stage: 'downloading' });
    });
    expect(buttons()).toEqual(['Cancel', 'Download in background']);
    expect(view.el.textContent).toContain('1.5 MB / 3 MB · 50% · 1 MB/s');
    await act(async () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
    expect(view.el.querySelector('[role=dialog]')).toBeNull();
    const item = view.el.querySelector('[data-testid=bg-download]');
    expect(item?.textContent).toBe('Downloading models 50%');
    await click(item);
    expect(view.el.querySelector('[role=dialog]')).not.toBeNull();
    view.unmount();
  });

  it('shows a class message with its detail, never markup', async () => {
    backend.on('packs_status', () => [{ id: 'search', installed: false, bundled: false, bytes: 0 }]);
    backend.on('pack_size', () => {
      throw 'net:<b>refused</b>';
    });
    const view = await render(<ModelPrompt />);
    await act(async () => {
      void packs.ensurePack('search');
      for (let i = 0; i < 5; i++) await tick();
    });
    expect(view.el.textContent).toContain("The download address can't be reached.");
    expect(view.el.textContent).toContain('Details: <b>refused</b>');
    expect(view.el.querySelector('b')).toBeNull();
    view.unmount();
  });

  it.each([
    ['en', 'High-quality model is not available in this build', 'Its model file has no published checksum, so a download could not be verified.', ['Cancel', 'Use the standard model for now']],
    ['zh-CN', '此版本不提供高质量模型', '它的模型文件没有公开的校验值，下载后无法核验。', ['取消', '先用标准模型']],
  ] as const)('says in %s why a pack cannot be had, with no download button', async (locale, title, why, want) => {
    const { langStore } = await import('../i18n/i18n');
    const setLocale = (l: 'en' | 'zh-CN') => langStore.set({ choice: l, locale: l });
    backend.on('packs_status', () => [{ id: 'high', installed: false, bundled: false, bytes: 0, available: false, reason: 'unverified' }]);
    const view = await render(<ModelPrompt />);
    await act(async () => {
      setLocale(locale);
      void packs.ensurePack('high', true);
      for (let i = 0; i < 5; i++) await tick();
    });
    expect(view.el.querySelector('[role=dialog] h2')?.textContent).toBe(title);
    expect(view.el.querySelector('[data-testid=pack-unavailable]')?.textContent).toContain(why);
    expect([...view.el.querySelectorAll('[role=dialog] button')].map((b) => b.textContent).filter((b) => b !== '×' && b)).toEqual(want);
    expect(backend.count('pack_size')).toBe(0);
    await act(async () => setLocale('en'));
    view.unmount();
  });
});
