import { describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { render } from '../../../test/render';
import { updateSettings } from '../../../stores/settings';
import { ShortcutHelp } from './ShortcutHelp';

describe('ShortcutHelp', () => {
  it('shows the current marking keys as caps and closes on a click outside the sheet', async () => {
    updateSettings({ keymap: { preset: 'left', custom: { review: 'q' } } });
    const onClose = vi.fn();
    const view = await render(<ShortcutHelp onClose={onClose} />);
    const rows = [...view.el.querySelectorAll('.help-row')].map((r) => [[...r.querySelectorAll('kbd')].map((k) => k.textContent).join(' '), r.lastElementChild!.textContent]);
    expect(view.el.querySelectorAll('section h3')).toHaveLength(6);
    expect(rows.slice(0, 4)).toEqual([
      ['Z', 'Keep'],
      ['Q', 'Review'],
      ['X', 'Reject'],
      ['', "Press again: back to the app's suggestion"],
    ]);
    expect(rows).toContainEqual(['Ctrl+⇧+Z Ctrl+Y', 'Redo']);
    expect(rows).toContainEqual(['Ctrl+] Ctrl+[', 'Rotate 90° clockwise / anticlockwise']);
    expect(rows).toContainEqual(['V', 'Play Live (in the viewer)']);
    expect(rows).toContainEqual(['Z X', 'Hover a photo, then press a marking key']);
    await act(async () => view.el.querySelector('.help-sheet')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })));
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => view.el.querySelector('.help-backdrop')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })));
    expect(onClose).toHaveBeenCalledTimes(1);
    view.unmount();
  });
});
