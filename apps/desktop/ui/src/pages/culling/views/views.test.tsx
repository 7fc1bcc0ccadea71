import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { backend, tick } from '../../../test/fakeBridge';
import { click, render } from '../../../test/render';
import type { Photo } from '../wall/photo';
import { PhotoTile, type PhotoTileProps } from '../wall/PhotoTile';
import { CompareView, type CompareViewProps } from './CompareView';
import { resetPreviewsForTests } from '../viewer/previewCache';
import { SingleView } from './SingleView';

vi.mock('../../../bridge/bridge', async () => ({ ...(await import('../../../test/fakeBridge')).bridgeMock, fileUrl: (p: string) => `file://${p}` }));

const photo = (name: string, extra: Partial<Photo> = {}): Photo => ({
  path: `/s/${name}.jpg`,
  name,
  thumb: `/c/${name}.jpg`,
  width: 3000,
  height: 2000,
  score: 0.5,
  group: 0,
  scene: 0,
  taken_at: null,
  ...extra,
});

beforeEach(() => {
  backend.reset();
  resetPreviewsForTests();
  backend.on('large_preview', (a) => `/c/large/${String(a.path).split('/').pop()}`);
  document.documentElement.removeAttribute('data-effects');
});
afterEach(() => {
  document.body.innerHTML = '';
  localStorage.clear();
});

describe('PhotoTile', () => {
  const base = (over: Partial<PhotoTileProps> = {}): PhotoTileProps => ({
    path: '/s/a.jpg',
    photo: photo('a', { score: 0.734, companions: ['/s/a.NEF'] }),
    stage: undefined,
    state: '',
    index: 40,
    box: { left: 0, top: 0, width: 300, height: 200 },
    interactive: true,
    dimmed: false,
    onSelect: vi.fn(),
    onOpen: vi.fn(),
    onDecide: vi.fn(),
    ...over,
  });

  it('shows tags on wide tiles only, the stars, and the score chip', async () => {
    const { el, rerender } = await render(<PhotoTile {...base({ stars: 3, showScore: true })} />);
    expect(el.querySelector('.tile-tag.raw')!.textContent).toBe('JPG + RAW');
    expect(el.querySelector('.tile-stars')!.textContent).toBe('★★★');
    expect(el.querySelector<HTMLElement>('.tile-stars')!.title).toBe('3 stars (yours)');
    expect(el.querySelector('.tile-score')!.textContent).toBe('73');
    expect(el.querySelector('.photo-tile')!.classList.contains('show-score')).toBe(true);
    await rerender(<PhotoTile {...base({ box: { left: 0, top: 0, width: 179, height: 200 } })} />);
    expect(el.querySelector('.tile-tag')).toBeNull();
  });

  it('pops a badge only when a state changes on a tile that had one, or live', async () => {
    const { el, rerender } = await render(<PhotoTile {...base()} />);
    await rerender(<PhotoTile {...base({ state: 'review' })} />);
    expect(el.querySelector('.tile-badge')!.classList.contains('pop')).toBe(false);
    expect(el.querySelector<HTMLElement>('.tile-badge')!.title).toBe('Maybe');
    await rerender(<PhotoTile {...base({ state: 'keep' })} />);
    expect(el.querySelector('.tile-badge.keep.pop')).not.toBeNull();
    expect(el.querySelector('.tile-flare')).not.toBeNull();
    await rerender(<PhotoTile {...base({ state: 'reject' })} />);
    expect(el.querySelector('.tile-badge')).toBeNull();
    expect(el.querySelector('.tile-iris')).not.toBeNull();

    const live = await render(<PhotoTile {...base({ path: '/s/b.jpg', live: true })} />);
    await live.rerender(<PhotoTile {...base({ path: '/s/b.jpg', live: true, state: 'keep' })} />);
    expect(live.el.querySelector('.tile-badge.pop')).not.toBeNull();
  });

  it('staggers the keep badges of the reveal by index', async () => {
    const { el } = await render(<PhotoTile {...base({ state: 'keep', reveal: true, index: 3 })} />);
    expect(el.querySelector<HTMLElement>('.tile-badge.reveal')!.style.animationDelay).toBe(`${0.35 + 3 * 0.055}s`);
    expect(el.querySelector<HTMLElement>('.tile-flare')!.style.animationDelay).toBe(`${300 + 3 * 55}ms`);
  });

  it('decides from the dock, clears its own mark, and keeps dock clicks off the tile', async () => {
    const p = base({ state: 'keep', manual: true });
    const { el } = await render(<PhotoTile {...p} />);
    // The dock and the hover's score chip are made when the pointer first comes to the
    // tile, or the focus (the keyboard's way in).
    expect(el.querySelector('.tile-dock')).toBeNull();
    expect(el.querySelector('.tile-score')).toBeNull();
    await act(async () => el.querySelector('.photo-tile')!.dispatchEvent(new MouseEvent('pointerover', { bubbles: true })));
    expect(el.querySelector('.tile-score')!.textContent).toBe('73');
    const keep = el.querySelector<HTMLElement>('[data-testid="dock-keep"]')!;
    expect(keep.title).toBe('Clear my mark · P');
    expect(el.querySelector<HTMLElement>('[data-testid="dock-reject"]')!.title).toBe('Reject · X');
    await click(keep);
    expect(p.onDecide).toHaveBeenCalledWith('/s/a.jpg', 'keep', true);
    await click(el.querySelector('[data-testid="dock-reject"]'));
    expect(p.onDecide).toHaveBeenCalledWith('/s/a.jpg', 'reject', false);
    expect(p.onSelect).not.toHaveBeenCalled();
    await click(el.querySelector('[data-testid="dock-zoom"]'));
    expect(p.onSelect).toHaveBeenCalledWith('/s/a.jpg', 'plain');
    expect(p.onOpen).toHaveBeenCalledWith('/s/a.jpg');

    const keyboard = await render(<PhotoTile {...base({ path: '/s/k.jpg' })} />);
    await act(async () => keyboard.el.querySelector<HTMLElement>('.photo-tile')!.focus());
    expect(keyboard.el.querySelector('[data-testid="dock-keep"]')).not.toBeNull();
  });

  it('fades a thumbnail in when it arrives in the window, and shows it at once outside it or when it was loaded before', async () => {
    const rect = vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect');
    const cases = [
      { name: 'seen', top: 10, arrives: 'loaded' },
      { name: 'below', top: window.innerHeight + 40, arrives: '' },
      { name: 'above', top: -120, arrives: '' },
    ];
    for (const c of cases) {
      rect.mockReturnValue(new DOMRect(10, c.top, 100, 80));
      const { el } = await render(<PhotoTile {...base({ path: `/s/${c.name}.jpg`, photo: photo(c.name) })} />);
      const img = el.querySelector('img')!;
      expect(img.className).toBe('loading');
      await act(async () => img.dispatchEvent(new Event('load')));
      expect(img.className, c.name).toBe(c.arrives);
    }
    // The tile comes back into the window's band later: no second fade.
    rect.mockReturnValue(new DOMRect(10, 10, 100, 80));
    const again = await render(<PhotoTile {...base({ path: '/s/seen.jpg', photo: photo('seen') })} />);
    expect(again.el.querySelector('img')!.className).toBe('');
    rect.mockRestore();
  });

  it('plays the first appearance once per path, for the first 36 only', async () => {
    const first = await render(<PhotoTile {...base({ path: '/s/new.jpg', index: 20 })} />);
    expect(first.el.querySelector<HTMLElement>('.photo-tile.appear')!.style.animationDelay).toBe(`${16 * 0.012}s`);
    first.unmount();
    const again = await render(<PhotoTile {...base({ path: '/s/new.jpg', index: 20 })} />);
    expect(again.el.querySelector('.photo-tile.appear')).toBeNull();
    const late = await render(<PhotoTile {...base({ path: '/s/late.jpg', index: 36 })} />);
    expect(late.el.querySelector('.photo-tile.appear')).toBeNull();
  });
});

describe('SingleView', () => {
  const list = Array.from({ length: 40 }, (_, i) => photo(`p${i}`));
  const decisions = new Map([['/s/p1.jpg', { state: 'keep' as const }]]);

  it('shows the position, steps, and disables the arrows at the ends', async () => {
    const onStep = vi.fn();
    const onSelect = vi.fn();
    const { el, rerender } = await render(<SingleView list={list} selected={null} decisions={decisions} onSelect={onSelect} onStep={onStep} onOpen={vi.fn()} />);
    expect(el.querySelector('[data-testid="single-pos"]')!.textContent).toBe('1 / 40');
    expect(el.querySelector<HTMLButtonElement>('[aria-label="Previous photo"]')!.disabled).toBe(true);
    await click(el.querySelector('[aria-label="Next photo"]'));
    expect(onStep).toHaveBeenCalledWith(1);
    await rerender(<SingleView list={list} selected="/s/p39.jpg" decisions={decisions} onSelect={onSelect} onStep={onStep} onOpen={vi.fn()} />);
    expect(el.querySelector('[data-testid="single-pos"]')!.textContent).toBe('40 / 40');
    expect(el.querySelector<HTMLButtonElement>('[aria-label="Next photo"]')!.disabled).toBe(true);
    // The photo left slides out beside the new one.
    expect([...el.querySelectorAll('[data-testid="single-photo"]')].map((n) => n.className)).toEqual(['single-photo leave-next', 'single-photo enter-next']);
  });

  it('changes photo without the slide when the effects are calm', async () => {
    document.documentElement.setAttribute('data-effects', 'calm');
    const props = { list, decisions, onSelect: vi.fn(), onStep: vi.fn(), onOpen: vi.fn() };
    const { el, rerender } = await render(<SingleView {...props} selected="/s/p3.jpg" />);
    await rerender(<SingleView {...props} selected="/s/p2.jpg" />);
    expect(el.querySelectorAll('[data-testid="single-photo"]')).toHaveLength(1);
  });

  it('draws only the strip cells near the visible range and selects from them', async () => {
    const onSelect = vi.fn();
    const { el } = await render(<SingleView list={list} selected={null} decisions={decisions} onSelect={onSelect} onStep={vi.fn()} onOpen={vi.fn()} />);
    const cells = el.querySelectorAll<HTMLElement>('[data-testid="strip-cell"]');
    // jsdom has no width: the strip counts as 1200 px, 18 cells visible plus 8 beyond.
    expect(cells.length).toBe(26);
    expect(cells[1]!.querySelector('.strip-star')).not.toBeNull();
    await click(cells[5]!);
    expect(onSelect).toHaveBeenCalledWith('/s/p5.jpg', 'plain');
  });

  it('loads the large preview over the thumbnail', async () => {
    const { el } = await render(<SingleView list={list} selected="/s/p2.jpg" decisions={decisions} onSelect={vi.fn()} onStep={vi.fn()} onOpen={vi.fn()} />);
    await act(tick);
    expect(el.querySelector<HTMLImageElement>('[data-testid="single-large"]')!.src).toBe('file:///c/large/p2.jpg');
  });
});

describe('CompareView', () => {
  // Two bursts of three and two, and a photo on its own.
  const all = [
    photo('a1', { group: 1, score: 0.6 }),
    photo('a2', { group: 1, score: 0.9 }),
    photo('a3', { group: 1, score: 0.7 }),
    photo('b1', { group: 2, score: 0.4 }),
    photo('b2', { group: 2, score: 0.8 }),
    photo('c1', { group: 3, score: 0.5 }),
  ];
  const props = (over: Partial<CompareViewProps> = {}): CompareViewProps => ({
    list: all,
    all,
    scope: 'group',
    person: null,
    onPerson: vi.fn(),
    selected: '/s/a2.jpg',
    decisions: new Map(),
    onSelect: vi.fn(),
    onDecide: vi.fn(),
    onOpen: vi.fn(),
    keysEnabled: true,
    showHint: true,
    ...over,
  });
  const shown = (el: HTMLElement) => [...el.querySelectorAll<HTMLElement>('[data-testid="cmp-cell"]')].map((c) => c.dataset.path!.slice(3, -4));
  const key = (k: string, init: KeyboardEventInit = {}) => act(() => void window.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true, ...init })));

  beforeEach(() => {
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockImplementation(function (this: HTMLElement) {
      return this.classList.contains('cmp-stage') ? 1200 : 0;
    });
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockImplementation(function (this: HTMLElement) {
      return this.classList.contains('cmp-stage') ? 600 : 0;
    });
  });
  afterEach(() => vi.restoreAllMocks());

  it('shows the best of the set, at most the count, and count buttons up to the set size', async () => {
    localStorage.setItem('zl.cmpn', '4');
    const { el, unmount } = await render(<CompareView {...props()} />);
    expect(shown(el)).toEqual(['a2', 'a3', 'a1']);
    expect([...el.querySelectorAll('.cmp-count button')].map((b) => b.textContent)).toEqual(['2', '3']);
    expect(el.querySelector('[data-testid="cmp-where"]')!.textContent).toBe('Group 1 of 2');
    expect(el.querySelector('.cmp-mark.best')!.closest<HTMLElement>('[data-testid="cmp-cell"]')!.dataset.path).toBe('/s/a2.jpg');
    await click(el.querySelector('.cmp-count button'));
    expect(localStorage.getItem('zl.cmpn')).toBe('2');
    expect(shown(el)).toEqual(['a2', 'a3']);
    expect(el.querySelectorAll('[data-testid="cmp-mate"]').length).toBe(1);
    unmount();
  });

  it('moves between sets and challengers with the keys, and resets the zoom', async () => {
    const p = props();
    const { el, unmount } = await render(<CompareView {...p} />);
    await key('ArrowDown');
    expect(shown(el)).toEqual(['a2', 'a1']);
    await key('Tab');
    expect(shown(el)).toEqual(['a2', 'a3']);
    await key('ArrowUp');
    expect(shown(el)).toEqual(['a2', 'a1']);
    await key('ArrowRight');
    expect(p.onSelect).toHaveBeenCalledWith('/s/b2.jpg', 'plain');
    await key('ArrowLeft');
    // Already at the first set: nothing further back.
    expect(p.onSelect).toHaveBeenCalledTimes(1);
    unmount();
  });

  it('zooms every cell together about the pointer and resets with 0', async () => {
    const { el, unmount } = await render(<CompareView {...props()} />);
    const zoom = el.querySelectorAll<HTMLElement>('.cmp-frame');
    vi.spyOn(zoom[1]!, 'getBoundingClientRect').mockReturnValue({ left: 600, top: 0, width: 600, height: 400, right: 1200, bottom: 400, x: 600, y: 0, toJSON: () => ({}) });
    await act(() => void zoom[1]!.dispatchEvent(new WheelEvent('wheel', { deltaY: -300, clientX: 900, clientY: 200, bubbles: true, cancelable: true })));
    const pictures = [...el.querySelectorAll<HTMLElement>('.cmp-picture')].map((n) => n.style.width);
    const s = Math.exp(300 * 0.0022);
    expect(pictures).toEqual([`${s * 100}%`, `${s * 100}%`]);
    expect(el.querySelectorAll('[data-testid="cmp-scale"]')[0]!.textContent).toBe(`${s.toFixed(1)}×`);
    await key('0');
    expect(el.querySelector<HTMLElement>('.cmp-picture')!.style.width).toBe('100%');
    unmount();
  });

  it('marks the photo under the pointer with the marking keys and clears its own mark', async () => {
    const p = props({ decisions: new Map([['/s/a3.jpg', { state: 'keep' as const, manual: true }]]) });
    const { el, unmount } = await render(<CompareView {...p} />);
    const cells = el.querySelectorAll<HTMLElement>('[data-testid="cmp-cell"]');
    await act(() => void cells[1]!.dispatchEvent(new PointerEvent('pointerover', { bubbles: true })));
    await key('p');
    expect(p.onDecide).toHaveBeenLastCalledWith('/s/a3.jpg', null);
    await key('x');
    expect(p.onDecide).toHaveBeenLastCalledWith('/s/a3.jpg', 'reject');
    await click(cells[0]!.querySelector('[data-testid="cmp-keep"]'));
    expect(p.onDecide).toHaveBeenLastCalledWith('/s/a2.jpg', 'keep');
    unmount();
  });

  it('shows face crops for two people or more that set and clear the person filter, and the faces chip', async () => {
    const faces = { face_count: 3, face_min: 0.42, face_boxes: [[0.1, 0.1, 0.2, 0.3], [0.5, 0.2, 0.2, 0.3], [0.7, 0.1, 0.1, 0.1]], people: [4, 7, 4] };
    const withFaces = all.map((p) => (p.path === '/s/a2.jpg' ? { ...p, ...faces } : p));
    const p = props({ all: withFaces, list: withFaces, person: 7 });
    const { el, unmount } = await render(<CompareView {...p} />);
    const crops = el.querySelectorAll<HTMLButtonElement>('[data-testid="cmp-cell"]:first-child .cmp-face');
    expect(crops).toHaveLength(2);
    expect(crops[0]!.title).toBe('Only this person');
    expect(crops[1]!.getAttribute('aria-pressed')).toBe('true');
    await click(crops[0]!);
    expect(p.onPerson).toHaveBeenLastCalledWith(4);
    await click(crops[1]!);
    expect(p.onPerson).toHaveBeenLastCalledWith(null);
    const chips = [...el.querySelectorAll<HTMLElement>('[data-metric="faces"]')].map((c) => c.textContent);
    expect(chips).toEqual(['Faces 42', 'Faces —']);
    unmount();
  });

  it('offers the next set for a photo that has none', async () => {
    const p = props({ selected: '/s/c1.jpg', list: [all[5]!, ...all.slice(0, 5)] });
    const { el, unmount } = await render(<CompareView {...p} />);
    expect(el.querySelector('[data-empty]')).not.toBeNull();
    expect(el.textContent).toContain('No similar shots to compare');
    await click([...el.querySelectorAll('button')].find((b) => b.textContent === 'Jump to the next group of similar shots')!);
    expect(p.onSelect).toHaveBeenCalledWith('/s/a2.jpg', 'plain');
    unmount();
  });
});
