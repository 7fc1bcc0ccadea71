import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { openDialogs } from '../../../components/Modal';
import { DEDUPE_MS, dispatchUndo, emptyStacks, onUndoMenu, pushRecord, registerUndo, resetUndoForTests, STACK_DEPTH, step, undoKeyKind, type UndoRecord } from './undo';

const rot = (path: string): UndoRecord => ({ kind: 'rotate', path, dir: 1 });

afterEach(() => {
  vi.useRealTimers();
  document.body.innerHTML = '';
});

describe('the stacks', () => {
  it('keep the last 50 records and a new record empties the redo stack', () => {
    const s = emptyStacks();
    for (let i = 0; i < 51; i++) pushRecord(s, rot(`/p${i}`));
    expect(s.undo).toHaveLength(STACK_DEPTH);
    expect(s.undo[0]).toEqual(rot('/p1'));
    let undone = 0;
    while (step(s, 'undo', () => true)) undone++;
    expect(undone).toBe(50);
    expect(s.redo).toHaveLength(50);
    step(s, 'redo', () => true);
    pushRecord(s, rot('/new'));
    expect(s.redo).toEqual([]);
  });

  it('drop records that no longer apply and move the first that does', () => {
    const s = emptyStacks();
    pushRecord(s, rot('/a'));
    pushRecord(s, rot('/gone'));
    const seen: string[] = [];
    const apply = (r: UndoRecord) => (seen.push((r as { path: string }).path), r.kind === 'rotate' && r.path !== '/gone');
    expect(step(s, 'undo', apply)).toBe(true);
    expect(seen).toEqual(['/gone', '/a']);
    expect(s.undo).toEqual([]);
    expect(s.redo).toEqual([rot('/a')]);
    expect(step(s, 'undo', apply)).toBe(false);
  });
});

describe('the undo slot', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['performance'] });
    resetUndoForTests();
  });

  const press = (key: string, mods: KeyboardEventInit = {}, target: EventTarget = window) => {
    const e = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...mods });
    target.dispatchEvent(e);
    return e;
  };

  it('takes one press that comes as a key and as the menu item once, 120 ms apart twice', () => {
    const undo = vi.fn();
    const redo = vi.fn();
    const off = registerUndo({ undo, redo });
    const e = press('z', { ctrlKey: true });
    onUndoMenu('undo');
    expect(e.defaultPrevented).toBe(true);
    expect(undo).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(DEDUPE_MS - 1);
    dispatchUndo('undo');
    expect(undo).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(DEDUPE_MS);
    press('Z', { ctrlKey: true, shiftKey: true });
    onUndoMenu('undo');
    expect(redo).toHaveBeenCalledTimes(1);
    expect(undo).toHaveBeenCalledTimes(2);
    press('z', { ctrlKey: true, altKey: true });
    vi.advanceTimersByTime(DEDUPE_MS);
    press('z', { metaKey: true });
    expect(undo).toHaveBeenCalledTimes(3);
    off();
  });

  it('leaves text fields their own undo and stays quiet under a dialog', () => {
    const undo = vi.fn();
    const off = registerUndo({ undo, redo: vi.fn() });
    const exec = vi.fn(() => true);
    document.execCommand = exec;
    for (const html of ['<input type="search">', '<textarea></textarea>', '<div contenteditable="true"><b>x</b></div>']) {
      document.body.innerHTML = html;
      const field = document.body.firstElementChild as HTMLElement;
      const inner = (field.querySelector('b') ?? field) as HTMLElement;
      field.tabIndex = 0;
      field.focus();
      const e = press('z', { ctrlKey: true }, inner);
      expect(e.defaultPrevented).toBe(false);
      onUndoMenu('undo');
      vi.advanceTimersByTime(DEDUPE_MS);
    }
    expect(exec).toHaveBeenCalledTimes(3);
    expect(exec).toHaveBeenCalledWith('undo');
    expect(undo).not.toHaveBeenCalled();
    document.body.innerHTML = '<input type="checkbox">';
    (document.body.firstElementChild as HTMLElement).focus();
    onUndoMenu('undo');
    expect(undo).toHaveBeenCalledTimes(1);
    openDialogs.set(1);
    vi.advanceTimersByTime(DEDUPE_MS);
    press('z', { ctrlKey: true });
    expect(undo).toHaveBeenCalledTimes(1);
    openDialogs.set(0);
    off();
  });

  it('calls only the newest registration, and nothing once it is removed', () => {
    const first = vi.fn();
    const second = vi.fn();
    const offFirst = registerUndo({ undo: first, redo: vi.fn() });
    const offSecond = registerUndo({ undo: second, redo: vi.fn() });
    offFirst();
    dispatchUndo('undo');
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
    offSecond();
    vi.advanceTimersByTime(DEDUPE_MS);
    const e = press('z', { ctrlKey: true });
    expect(e.defaultPrevented).toBe(false);
    expect(second).toHaveBeenCalledTimes(1);
  });

  it('takes Ctrl+Z for undo, and Ctrl+Shift+Z and Ctrl+Y for redo', () => {
    const cases: [string, KeyboardEventInit, string | null][] = [
      ['z', { ctrlKey: true }, 'undo'],
      ['Z', { ctrlKey: true, shiftKey: true }, 'redo'],
      ['y', { ctrlKey: true }, 'redo'],
      ['Y', { ctrlKey: true, shiftKey: true }, null],
      ['y', { ctrlKey: true, altKey: true }, null],
      ['y', {}, null],
    ];
    for (const [key, mods, want] of cases) {
      const e = { key, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods };
      expect(undoKeyKind(e), `${key} ${JSON.stringify(mods)}`).toBe(want);
    }
    const redo = vi.fn();
    const off = registerUndo({ undo: vi.fn(), redo });
    expect(press('y', { ctrlKey: true }).defaultPrevented).toBe(true);
    expect(redo).toHaveBeenCalledTimes(1);
    off();
  });
});
