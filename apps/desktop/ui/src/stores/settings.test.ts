import { beforeEach, describe, expect, it } from 'vitest';
import { DEFAULT_SETTINGS, applyRestoredSettings, getSettings, loadSettings, updateSettings } from './settings';

beforeEach(() => {
  localStorage.clear();
  document.documentElement.removeAttribute('data-theme');
});

describe('UiSettings', () => {
  it('gives the defaults for a missing or unparsable record', () => {
    expect(loadSettings()).toEqual(DEFAULT_SETTINGS);
    localStorage.setItem('zl.settings', '{oops');
    expect(loadSettings()).toEqual(DEFAULT_SETTINGS);
  });

  it('merges the stored record over the defaults and keeps unknown keys', () => {
    localStorage.setItem('zl.settings', JSON.stringify({ tier: 'high', theme: 'dark', future: 7 }));
    const s = loadSettings();
    expect(s.tier).toBe('high');
    expect(s.future).toBe(7);
    expect(s.autoUpdate).toBe(true);
    expect(document.documentElement.dataset.theme).toBe('dark');
    expect(document.documentElement.dataset.effects).toBe('full');
  });

  it.each([
    ['no cover', { projects: [{ cover: [] }] }, null],
    ['one cover', { projects: [{ cover: ['/t.jpg'] }] }, 'fast'],
    ['no legacy list', null, null],
  ])('migrates the tier once (%s)', (_name, legacy, tier) => {
    localStorage.setItem('zl.settings', JSON.stringify({ theme: 'light' }));
    if (legacy) localStorage.setItem('zl.projects', JSON.stringify(legacy));
    expect(loadSettings().tier).toBe(tier);
    const saved = localStorage.getItem('zl.settings');
    expect(JSON.parse(saved!).tier).toBe(tier);
    loadSettings();
    expect(localStorage.getItem('zl.settings')).toBe(saved);
  });

  it('writes every change whole and applies theme and effects', () => {
    loadSettings();
    updateSettings({ theme: 'dark', effects: 'calm' });
    expect(JSON.parse(localStorage.getItem('zl.settings')!)).toMatchObject({ theme: 'dark', effects: 'calm', learn: true });
    expect(document.documentElement.dataset.effects).toBe('calm');
    updateSettings({ theme: 'system' });
    expect(document.documentElement.hasAttribute('data-theme')).toBe(false);
  });

  it('restores only the carried keys that are present', () => {
    loadSettings();
    applyRestoredSettings({ learn: false, tier: 'ultra', keymap: { preset: 'left' } });
    expect(getSettings().learn).toBe(false);
    expect(getSettings().tier).toBeNull();
    expect(getSettings().keymap.preset).toBe('default');
  });
});
