import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { click, render } from '../../../test/render';
import { countDockHintMark, DockHint, dockHintStore, resetDockHintForTests } from './DockHint';

const keys = { keep: 'P', reject: 'X' };
let unmount = () => {};
beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  resetDockHintForTests();
});
afterEach(() => {
  unmount();
  vi.useRealTimers();
});

async function show(props: Partial<Parameters<typeof DockHint>[0]> = {}) {
  const view = await render(<DockHint phase="done" layout="justified" gallery={false} keys={keys} {...props} />);
  unmount = view.unmount;
  await act(async () => vi.advanceTimersByTime(600));
  return view.el;
}

describe('dock hint', () => {
  it('shows 0.6 s after the analysed wall appears, with the marking keys', async () => {
    const view = await render(<DockHint phase="done" layout="grid" gallery={false} keys={keys} />);
    unmount = view.unmount;
    await act(async () => vi.advanceTimersByTime(599));
    expect(view.el.querySelector('[data-testid=dock-hint]')).toBeNull();
    await act(async () => vi.advanceTimersByTime(1));
    expect(view.el.querySelector('[data-testid=dock-hint] span')?.textContent).toBe(
      'Tip: hover a photo, then click ★ to keep or ✕ to reject. You can also press P / X, and Ctrl+Z to undo.',
    );
  });

  it.each([
    ['scanning', { phase: 'scanning' }],
    ['the compare layout', { layout: 'compare' as const }],
    ['the gallery', { gallery: true }],
  ])('stays away during %s', async (_, props) => {
    expect((await show(props)).querySelector('[data-testid=dock-hint]')).toBeNull();
  });

  it('goes after four marks, and for good once dismissed', async () => {
    for (let i = 0; i < 3; i++) countDockHintMark();
    const el = await show();
    expect(el.querySelector('[data-testid=dock-hint]')).not.toBeNull();
    await act(async () => countDockHintMark());
    expect(el.querySelector('[data-testid=dock-hint]')).toBeNull();
    expect(localStorage.getItem('zl.hint.dock')).toBe('4');
    localStorage.setItem('zl.hint.dock', '1');
    resetDockHintForTests();
    unmount();
    const again = await show();
    await click(again.querySelector('[data-testid=dock-hint] button'));
    expect([dockHintStore.get(), localStorage.getItem('zl.hint.dock')]).toEqual([99, '99']);
    expect(again.querySelector('[data-testid=dock-hint]')).toBeNull();
  });
});
