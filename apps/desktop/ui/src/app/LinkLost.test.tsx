import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { render } from '../test/render';
import { translate, type Locale } from '../i18n/i18n';
import type { Unsaved } from '../stores/projects';

vi.mock('../bridge/bridge', async () => (await import('../test/fakeBridge')).bridgeMock);

const { endedStore, linkStore } = await import('../bridge/bridge');
const { projectsStore, resetProjectsForTests } = await import('../stores/projects');
const { LinkLost, unsavedText } = await import('./LinkLost');

const tr = (locale: Locale) => (k: string, v?: Record<string, string | number>) => translate(locale, k, v);
const photo = (n: number, mark: 'keep' | 'review' | 'reject' | null = 'review') => ({ project: 'Harbour', photo: `IMG_${n}.jpg`, mark });

describe('what a page that was let go says it could not save', () => {
  it.each<[Locale, Unsaved, string]>([
    ['en', { photos: [photo(2)], projects: [], uncertain: false }, 'Your last change on this page was not kept: IMG_2.jpg (Review).'],
    ['zh-CN', { photos: [photo(2)], projects: [], uncertain: false }, '这个页面上你最后的修改没有保存：IMG_2.jpg（待定）。'],
    [
      'en',
      { photos: [{ ...photo(1, 'keep'), stars: 3 }, photo(4, null)], projects: ['Trip'], uncertain: true },
      'Zephlin stopped before it said whether it kept your last change on this page, so it may not have: IMG_1.jpg (Keep, 3 stars), IMG_4.jpg (Not reviewed), project “Trip”.',
    ],
    [
      'zh-CN',
      { photos: [1, 2, 3, 4, 5, 6, 7].map((n) => photo(n, 'reject')), projects: [], uncertain: false },
      '这个页面上你最后的修改没有保存：IMG_1.jpg（淘汰）、IMG_2.jpg（淘汰）、IMG_3.jpg（淘汰）、IMG_4.jpg（淘汰）、IMG_5.jpg（淘汰）、另有 2 项。',
    ],
  ])('%s: %j', (locale, unsaved, want) => {
    expect(unsavedText(tr(locale), unsaved)).toBe(want);
  });

  afterEach(() => {
    linkStore.set('open');
    resetProjectsForTests();
  });

  it('says it over the ended page once no save is on its way, and not that everything was kept', async () => {
    const project = { id: 'p', name: 'Harbour', folders: ['/s'], overrides: {}, keepRatio: 0.3, count: 0, updated: 1 };
    const saved = JSON.stringify({ projects: [project], activeId: 'p' });
    const marked = { ...project, overrides: { '/s/IMG_7.jpg': 'reject' as const } };
    projectsStore.set({ ...projectsStore.get(), loaded: true, projects: [marked], activeId: 'p', saved, saving: true, saveError: 'Zephlin is not running' });
    endedStore.set('idle');
    linkStore.set('ended');
    const view = await render(<LinkLost />);
    expect(view.el.querySelector('[data-link=ended]')).not.toBeNull();
    expect(view.el.querySelector('[data-role=refused]')).toBeNull();
    await act(async () => projectsStore.update((s) => ({ ...s, saving: false })));
    expect(view.el.querySelector('[data-role=refused]')?.textContent).toBe('Your last change on this page was not kept: IMG_7.jpg (Reject).');
    // A replaced page does not claim that everything it showed was kept.
    await act(async () => linkStore.set('replaced'));
    expect(view.el.textContent).not.toContain('Everything it showed as done is kept');
    expect(view.el.querySelector('[data-role=refused]')).not.toBeNull();
    await act(async () => projectsStore.update((s) => ({ ...s, saved: JSON.stringify({ projects: [marked], activeId: 'p' }) })));
    expect(view.el.textContent).toContain('Everything it showed as done is kept');
    expect(view.el.querySelector('[data-role=refused]')).toBeNull();
    view.unmount();
  });
});
