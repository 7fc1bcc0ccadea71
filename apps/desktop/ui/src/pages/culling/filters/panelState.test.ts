import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { inspectorSettled, panelsChanged, panelStore, resetPanelsForTests, toggleFilterPanel } from './panelState';

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  localStorage.setItem('zl.w.inspector', '1000');
  resetPanelsForTests();
});
afterEach(() => vi.useRealTimers());

const delta = () => panelStore.get().widthDelta;

describe('panel width changes', () => {
  it('reads a stored width out of range as its limit', () => {
    expect(panelStore.get().widths).toEqual({ filter: 236, inspector: 560 });
  });

  it('gives the wall the filter panel’s width for 300 ms and stores the choice', () => {
    toggleFilterPanel();
    expect([delta(), localStorage.getItem('zl.filterpanel'), panelStore.get().filterPanel]).toEqual([236, '0', false]);
    vi.advanceTimersByTime(299);
    expect(delta()).toBe(236);
    vi.advanceTimersByTime(1);
    expect(delta()).toBeNull();
    toggleFilterPanel();
    expect([delta(), localStorage.getItem('zl.filterpanel')]).toEqual([-236, '1']);
  });

  it('waits for the inspector’s animation, 2500 ms at most, and adds both when both change', () => {
    panelsChanged({ inspector: true, filter: false });
    expect(delta()).toBe(-560 + 236);
    vi.advanceTimersByTime(300);
    expect(delta()).toBe(-324);
    inspectorSettled();
    expect(delta()).toBeNull();
    panelsChanged({ inspector: false });
    vi.advanceTimersByTime(2499);
    expect(delta()).toBe(560);
    vi.advanceTimersByTime(1);
    expect(delta()).toBeNull();
  });
});
