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
