import { beforeEach, describe, expect, it } from 'vitest';
import { DEFAULT_SETTINGS, getSettings, settingsStore, updateSettings } from '../../../stores/settings';
import { actionOfKey, check, choosePreset, conflicts, isAssignable, label, labels, markingActionOfKey, resetKeymap, resolve, setCustom, type Keymap } from './keymap';

const key = (k: string, mods: Partial<KeyboardEvent> = {}) => ({ key: k, metaKey: false, ctrlKey: false, altKey: false, ...mods });

beforeEach(() => {
  localStorage.clear();
  settingsStore.set(structuredClone(DEFAULT_SETTINGS));
});

describe('resolving the keys', () => {
  it.each<[string, Keymap, Record<string, string>]>([
    ['default', { preset: 'default', custom: {} }, { keep: 'p', review: 'r', reject: 'x', motion: 'm' }],
    ['left', { preset: 'left', custom: {} }, { keep: 'z', review: 'c', reject: 'x', motion: 'v' }],
    ['left with q for review', { preset: 'left', custom: { review: 'Q' } }, { keep: 'z', review: 'q', reject: 'x', motion: 'v' }],
    ['an unknown preset', { preset: 'dvorak' as Keymap['preset'], custom: {} }, { keep: 'p', review: 'r', reject: 'x', motion: 'm' }],
    ['unassignable custom keys', { preset: 'default', custom: { keep: '3', review: ' ', reject: 'ab', motion: 'ArrowUp' } }, { keep: 'p', review: 'r', reject: 'x', motion: 'm' }],
  ])('%s', (_name, keymap, want) => {
    expect(resolve(keymap)).toEqual(want);
  });

  it('answers the same object for the same keymap and capital labels', () => {
    const keymap: Keymap = { preset: 'left', custom: { review: 'q' } };
    expect(resolve(keymap)).toBe(resolve(keymap));
    expect(label('review', keymap)).toBe('Q');
    expect(labels(keymap)).toEqual({ keep: 'Z', review: 'Q', reject: 'X', motion: 'V' });
  });

  it('maps a key event to the first action with that key, never with a modifier', () => {
    const keymap: Keymap = { preset: 'default', custom: { review: 'p' } };
    expect(actionOfKey(key('P'), keymap)).toBe('keep');
    expect(actionOfKey(key('m'), keymap)).toBe('motion');
    expect(markingActionOfKey(key('m'), keymap)).toBeNull();
    expect(markingActionOfKey(key('x'), keymap)).toBe('reject');
    for (const mod of ['metaKey', 'ctrlKey', 'altKey']) expect(actionOfKey(key('x', { [mod]: true }), keymap)).toBeNull();
    expect(actionOfKey(key('q'), keymap)).toBeNull();
  });
});

describe('checking and changing keys', () => {
  it('refuses reserved keys as fixed and names the action a key belongs to', () => {
    const keymap: Keymap = { preset: 'left', custom: {} };
    for (const k of ['3', '0', ' ', '?', 'Escape', 'ArrowLeft', 'Home', '+', '=', '-', 'Tab', 'Enter', 'Backspace', 'DELETE', 'PageDown', '']) {
      expect(check('review', k, keymap)).toEqual({ kind: 'fixed' });
    }
    expect(check('review', 'Z', keymap)).toEqual({ kind: 'conflict', with: 'keep' });
    expect(check('review', 'q', keymap)).toBeNull();
    expect(check('reject', 'x', keymap)).toBeNull();
    expect(isAssignable('é')).toBe(true);
  });

  it('finds every action that shares its key', () => {
    expect(conflicts({ preset: 'default', custom: { motion: 'p' } })).toEqual(new Set(['keep', 'motion']));
    expect(conflicts({ preset: 'default', custom: {} })).toEqual(new Set());
  });

  it('stores custom keys lower-cased, drops the preset’s own key, and resets', () => {
    choosePreset('left');
    setCustom('review', 'Q');
    expect(getSettings().keymap).toEqual({ preset: 'left', custom: { review: 'q' } });
    expect(JSON.parse(localStorage.getItem('zl.settings')!).keymap.custom).toEqual({ review: 'q' });
    setCustom('keep', 'z');
    setCustom('review', 'C');
    expect(getSettings().keymap.custom).toEqual({});
    setCustom('reject', 'k');
    setCustom('reject', null);
    expect(getSettings().keymap.custom).toEqual({});
    updateSettings({ keymap: { preset: 'left', custom: { keep: 'a' } } });
    resetKeymap();
    expect(getSettings().keymap).toEqual({ preset: 'default', custom: {} });
  });
});
