import { afterEach, describe, expect, it } from 'vitest';
import { openDialogs } from '../../../components/Modal';
import type { Selection } from '../wall/selection';
import type { Keymap } from './keymap';
import { handleWorkspaceKey, type KeyContext } from './workspaceKeys';

const NAV = ['/a', '/b', '/c', '/d', '/e', '/f'];
const sel = (selected: string | null, multi: string[] = [], anchor = selected): Selection => ({ selected, multi: new Set(multi), anchor });

function context(extra: Partial<KeyContext> = {}) {
  const calls: unknown[][] = [];
  const log =
    (name: string) =>
    (...args: unknown[]) =>
      void calls.push([name, ...args]);
  const ctx: KeyContext = {
    active: true,
    hasProject: true,
    phase: 'done',
    layout: 'justified',
    viewerOpen: false,
    selection: sel('/b'),
    nav: NAV,
    // Rows of three: a b c / d e f; a page is one row.
    wall: {
      rowStep: (k, n) => NAV[NAV.indexOf(k) + 3 * n] ?? null,
      pageStep: (k, dir) => NAV[NAV.indexOf(k) + 3 * dir] ?? null,
    },
    ops: {
      markAndMove: log('mark'),
      rateTargets: log('rate'),
      rotate: (...a: unknown[]) => (calls.push(['rotate', ...a]), Promise.resolve(true)),
      targets: () => ['/b'],
    },
    select: (s) => calls.push(['select', s.selected, [...s.multi]]),
    openViewer: log('viewer'),
    helpOpen: false,
    setHelp: log('help'),
    focusSearch: log('search'),
    ...extra,
  };
  return { ctx, calls };
}

const ev = (key: string, mods: KeyboardEventInit = {}) => new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...mods });

afterEach(() => {
  document.body.innerHTML = '';
  openDialogs.set(0);
});

describe('the marking keys of both presets', () => {
  const presets: [Keymap, Record<string, string>][] = [
    [{ preset: 'default', custom: {} }, { p: 'keep', r: 'review', x: 'reject', P: 'keep' }],
    [{ preset: 'left', custom: {} }, { z: 'keep', c: 'review', x: 'reject', Z: 'keep' }],
  ];
  it.each(presets)('%o', (keymap, keys) => {
    for (const [key, state] of Object.entries(keys)) {
      const { ctx, calls } = context({ keymap });
      expect(handleWorkspaceKey(ev(key), ctx)).toBe(true);
      expect(calls).toEqual([['mark', ['/b'], state]]);
    }
    const other = keymap.preset === 'left' ? 'p' : 'z';
    const { ctx, calls } = context({ keymap });
    expect(handleWorkspaceKey(ev(other), ctx)).toBe(false);
    expect(handleWorkspaceKey(ev(keymap.preset === 'left' ? 'v' : 'm'), ctx)).toBe(false);
    expect(handleWorkspaceKey(ev('x', { ctrlKey: true }), ctx)).toBe(false);
    expect(calls).toEqual([]);
  });
});

describe('the other keys', () => {
  it.each<[string, KeyboardEventInit, Partial<KeyContext>, unknown[][]]>([
    ['ArrowRight', {}, {}, [['select', '/c', []]]],
    ['ArrowLeft', {}, {}, [['select', '/a', []]]],
    ['ArrowLeft', {}, { selection: sel(null) }, [['select', '/a', []]]],
    ['ArrowRight', {}, { selection: sel('/f') }, [['select', '/f', []]]],
    ['ArrowRight', { shiftKey: true }, { selection: sel('/c', ['/b', '/c'], '/b') }, [['select', '/d', ['/b', '/c', '/d']]]],
    ['ArrowDown', {}, {}, [['select', '/e', []]]],
    ['ArrowUp', {}, {}, []],
    ['ArrowUp', {}, { selection: sel(null) }, [['select', '/f', []]]],
    ['PageDown', {}, { selection: sel(null) }, [['select', '/a', []]]],
    ['PageDown', {}, { selection: sel('/e') }, [['select', '/f', []]]],
    ['PageUp', {}, { selection: sel('/e') }, [['select', '/b', []]]],
    ['PageUp', {}, {}, [['select', '/a', []]]],
    ['Home', {}, {}, [['select', '/a', []]]],
    ['End', { shiftKey: true }, {}, [['select', '/f', ['/b', '/c', '/d', '/e', '/f']]]],
    ['Escape', {}, { selection: sel('/b', ['/a', '/b']) }, [['select', '/b', []]]],
    [' ', {}, {}, [['viewer', '/b']]],
    ['4', {}, {}, [['rate', 4]]],
    ['0', {}, {}, [['rate', 0]]],
    [']', { ctrlKey: true }, {}, [['rotate', '/b', 1]]],
    ['[', { ctrlKey: true }, {}, [['rotate', '/b', -1]]],
    ['?', { shiftKey: true }, {}, [['help', true]]],
    ['/', { shiftKey: true }, { helpOpen: true }, [['help', false]]],
    ['Escape', {}, { helpOpen: true }, [['help', false]]],
    ['f', { ctrlKey: true }, {}, [['search']]],
    ['f', { ctrlKey: true }, { hasProject: false, phase: 'idle' }, [['search']]],
  ])('%s %o %o', (key, mods, extra, want) => {
    const { ctx, calls } = context(extra);
    handleWorkspaceKey(ev(key, mods), ctx);
    expect(calls).toEqual(want);
  });

  it('in the compare view leaves arrows and marking keys to it but still rates', () => {
    const { ctx, calls } = context({ layout: 'compare' });
    for (const k of ['ArrowLeft', 'ArrowRight', 'p', 'x', 'ArrowDown', 'Home']) expect(handleWorkspaceKey(ev(k), ctx)).toBe(false);
    expect(handleWorkspaceKey(ev('0'), ctx)).toBe(true);
    expect(calls).toEqual([['rate', 0]]);
  });

  it('while the analysis runs, rows step only over analysed photos in any layout', () => {
    const pass: boolean[] = [];
    const { ctx, calls } = context({
      phase: 'scanning',
      layout: 'single',
      nav: ['/a', '/b'],
      wall: { rowStep: (_k, _n, ok) => (pass.push(!!ok?.('/b'), !!ok?.('/e')), '/a'), pageStep: () => null },
    });
    handleWorkspaceKey(ev('ArrowUp'), ctx);
    expect(pass).toEqual([true, false]);
    expect(calls).toEqual([['select', '/a', []]]);
  });

  it('says nothing in text fields, under a dialog, with the viewer open, or before the analysis', () => {
    const html = ['<input type="search">', '<input>', '<textarea></textarea>', '<select><option>a</option></select>', '<div contenteditable="true"></div>'];
    for (const h of html) {
      document.body.innerHTML = h;
      const field = document.body.firstElementChild as HTMLElement;
      field.tabIndex = 0;
      field.focus();
      const { ctx, calls } = context();
      for (const k of ['p', 'x', '4', ' ', 'ArrowRight', '?']) {
        const e = ev(k);
        field.dispatchEvent(e);
        expect(handleWorkspaceKey(e, ctx)).toBe(false);
      }
      expect(calls).toEqual([]);
    }
    document.body.innerHTML = '';
    for (const extra of [{ viewerOpen: true }, { phase: 'ready' }, { phase: 'loading' }, { active: false }, { phase: 'scanning', hasProject: false }]) {
      const { ctx, calls } = context(extra);
      for (const k of ['p', '4', 'ArrowRight']) handleWorkspaceKey(ev(k), ctx);
      handleWorkspaceKey(ev('f', { ctrlKey: true }), ctx);
      expect(calls.filter((c) => c[0] !== 'search')).toEqual([]);
    }
    openDialogs.set(1);
    const { ctx, calls } = context();
    handleWorkspaceKey(ev('p'), ctx);
    expect(calls).toEqual([]);
  });

  it('leaves control-z to the undo slot', () => {
    const { ctx } = context();
    expect(handleWorkspaceKey(ev('z', { ctrlKey: true }), ctx)).toBe(false);
    expect(handleWorkspaceKey(ev('z', { ctrlKey: true }), { ...ctx, keymap: { preset: 'left', custom: {} } })).toBe(false);
  });
});
