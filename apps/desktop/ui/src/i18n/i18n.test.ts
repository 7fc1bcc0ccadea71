import { beforeEach, describe, expect, it, vi } from 'vitest';
import { resolveChoice, setLanguage, storedChoice, translate, translateList, langStore } from './i18n';

beforeEach(() => localStorage.clear());

describe('lookup', () => {
  it('chooses the plural form by count', () => {
    expect(translate('en', 'home.photos', { count: 1 })).toBe('1 photo');
    expect(translate('en', 'home.photos', { count: 2 })).toBe('2 photos');
    expect(translate('zh-CN', 'home.photos', { count: 1 })).toBe('1 张');
    expect(translate('zh-CN', 'bin.daysLeft', { count: 3, n: 3 })).toBe('还剩 3 天');
    expect(translate('en', 'bin.daysLeft', { count: 1, n: 1 })).toBe('1 day left');
  });

  // Texts whose count can be one, as the views call them.
  it.each<[string, Record<string, number>, string, string]>([
    ['organize.putBackDone', { count: 1 }, 'Put back 1 photo', 'Put back 2 photos'],
    ['organize.exportNasDesc', { count: 1 }, 'Upload the 1 kept photo to a folder on a NAS', 'Upload the 2 kept photos to a folder on a NAS'],
    ['organize.warnAll', { count: 1 }, '1 of these is only the system’s suggestion; you haven’t confirmed it yourself.', '2 of these are only the system’s suggestion; you haven’t confirmed them yourself.'],
    ['cull.personCount', { count: 1 }, '1 photo', '2 photos'],
    ['styles.confirmDeleteUsed', { count: 1 }, '1 project currently uses this style; after deleting it falls back to the default style: {{names}}.', '2 projects currently use this style; after deleting they fall back to the default style: {{names}}.'],
    ['settings.exportTasteSkipped', { count: 1 }, '1 labelled photo was not in the cache and was skipped.', '2 labelled photos were not in the cache and were skipped.'],
    ['settings.learnedFrom', { count: 1, k: 1 }, 'Learned from 1 manual choice (1 kept)', 'Learned from 2 manual choices (1 kept)'],
    ['settings.learnResetDesc', { count: 1 }, 'Learned from 1 choice', 'Learned from 2 choices'],
    ['settings.refsLearned', { count: 1 }, 'Learned from 1 reference photo', 'Learned from 2 reference photos'],
    ['styles.stats', { labels: 1, refs: 1 }, 'Manual choices: 1 · reference photos: 1', 'Manual choices: 1 · reference photos: 1'],
    ['organize.marksWritten', { sidecars: 1, embedded: 1 }, 'Marks written. .xmp files: 1 · JPEGs: 1', 'Marks written. .xmp files: 1 · JPEGs: 1'],
  ])('%s agrees with a count of one and of two', (key, one, want1, want2) => {
    expect(translate('en', key, one)).toBe(want1);
    expect(translate('en', key, { ...one, ...('count' in one ? { count: 2 } : {}) })).toBe(want2);
  });

  it('falls back to English, then to the key or the caller default', () => {
    expect(translate('zh-CN', 'no.such', undefined)).toBe('no.such');
    expect(translate('zh-CN', 'cull.stage.upload', undefined, 'upload')).toBe('upload');
  });

  it('inserts values as they are', () => {
    const text = translate('en', 'bin.confirmBody', { name: '<b>x</b>', days: 7 });
    expect(text).toContain('“<b>x</b>”');
    expect(text).toContain('7 days');
  });

  it('returns list keys as lists', () => {
    expect(translateList('en', 'cull.steps')).toHaveLength(3);
    expect(translateList('zh-CN', 'styles.newExamples')[0]).toBe('婚礼');
  });
});

describe('language choice', () => {
  it('counts only the two codes and resolves the system language', () => {
    localStorage.setItem('zl.lang', 'fr');
    expect(storedChoice()).toBe('system');
    const spy = vi.spyOn(navigator, 'languages', 'get').mockReturnValue(['zh-TW', 'en']);
    expect(resolveChoice('system')).toBe('zh-CN');
    spy.mockReturnValue(['de-DE']);
    expect(resolveChoice('system')).toBe('en');
    spy.mockRestore();
  });

  it('stores a choice, removes it for System and sets the page language', () => {
    setLanguage('zh-CN');
    expect(localStorage.getItem('zl.lang')).toBe('zh-CN');
    expect(document.documentElement.lang).toBe('zh-CN');
    expect(langStore.get().locale).toBe('zh-CN');
    setLanguage('system');
    expect(localStorage.getItem('zl.lang')).toBeNull();
  });
});
