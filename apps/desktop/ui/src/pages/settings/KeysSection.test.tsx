import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { bridgeMock } from '../../test/fakeBridge';
import { click, render } from '../../test/render';

vi.mock('../../bridge/bridge', () => bridgeMock);

const { DEFAULT_SETTINGS, settingsStore, updateSettings } = await import('../../stores/settings');
const { KeysSection } = await import('./KeysSection');

function press(key: string, mods: Partial<KeyboardEventInit> = {}): KeyboardEvent {
  const e = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...mods });
  act(() => {
    window.dispatchEvent(e);
  });
  return e;
}

const row = (el: HTMLElement, action: string) => el.querySelector(`[data-testid=key-${action}]`)!;
const desc = (el: HTMLElement, action: string) => row(el, action).querySelector('[data-role=desc]')?.textContent ?? '';
const cap = (el: HTMLElement, action: string) => row(el, action).querySelector('[data-testid=keycap]')!.textContent;

describe('the shortcuts section', () => {
  beforeEach(() => settingsStore.set(structuredClone(DEFAULT_SETTINGS)));
  afterEach(() => document.body.replaceChildren());

  it('records a key: taken and fixed keys are refused, Backspace restores the preset, Escape stops', async () => {
    const { el } = await render(<KeysSection active />);
    const reachedPage = vi.fn();
    window.addEventListener('keydown', reachedPage);
    await click(row(el, 'keep').querySelector('button'));
    expect(cap(el, 'keep')).toBe('…');
    expect(desc(el, 'keep')).toBe("Press a letter to make it the new shortcut; Esc cancels, ⌫ restores the preset's key.");

    press('m');
    expect(desc(el, 'keep')).toBe('M is already the key for “Motion clip”.');
    press('1');
    expect(desc(el, 'keep')).toBe("1 has a fixed meaning and can't mark photos.");
    press(' ');
    expect(desc(el, 'keep')).toBe("Space has a fixed meaning and can't mark photos.");
    press('Shift');
    // A key with Control passes to the page untouched; the others never reach it.
    const withCtrl = press('k', { ctrlKey: true });
    expect(withCtrl.defaultPrevented).toBe(false);
    expect(reachedPage).toHaveBeenCalledTimes(1);
    expect(cap(el, 'keep')).toBe('…');

    press('K');
    expect(cap(el, 'keep')).toBe('K');
    expect(settingsStore.get().keymap.custom).toEqual({ keep: 'k' });
    expect(desc(el, 'keep')).toBe('Changed (the preset uses P)');

    await click(row(el, 'keep').querySelector('button'));
    press('Backspace');
    expect(cap(el, 'keep')).toBe('P');
    expect(settingsStore.get().keymap.custom).toEqual({});

    await click(row(el, 'review').querySelector('button'));
    press('Escape');
    expect(cap(el, 'review')).toBe('R');
    window.removeEventListener('keydown', reachedPage);
  });

  it('notes conflicts and changes, but not a custom key equal to the preset', async () => {
    updateSettings({ keymap: { preset: 'default', custom: { keep: 'p', review: 'x' } } });
    const { el } = await render(<KeysSection active />);
    expect(desc(el, 'keep')).toBe('');
    expect(desc(el, 'review')).toBe('X is already the key for “Reject”.');
    expect(row(el, 'reject').querySelector('.keycap.conflict')).not.toBeNull();
    expect(desc(el, 'motion')).toBe('Only in the viewer.');

    const restore = [...el.querySelectorAll('button')].find((b) => b.textContent === 'Restore defaults')!;
    expect(restore.disabled).toBe(false);
    await click(restore);
    expect(settingsStore.get().keymap).toEqual({ preset: 'default', custom: {} });
    expect(restore.disabled).toBe(true);

    await click([...el.querySelectorAll('button')].find((b) => b.textContent === 'Left hand')!);
    expect([cap(el, 'keep'), cap(el, 'review'), cap(el, 'reject'), cap(el, 'motion')]).toEqual(['Z', 'C', 'X', 'V']);
  });

  it('stops recording when the page is left', async () => {
    const view = await render(<KeysSection active />);
    await click(row(view.el, 'keep').querySelector('button'));
    await view.rerender(<KeysSection active={false} />);
    expect(cap(view.el, 'keep')).toBe('P');
    press('q');
    expect(settingsStore.get().keymap.custom).toEqual({});
  });
});
