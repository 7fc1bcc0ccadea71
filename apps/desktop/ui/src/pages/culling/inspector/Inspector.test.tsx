import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { backend, deferred, tick } from '../../../test/fakeBridge';
import { click, render } from '../../../test/render';
import { translate } from '../../../i18n/i18n';
import type { Photo } from '../wall/photo';

vi.mock('../../../bridge/bridge', async () => (await import('../../../test/fakeBridge')).bridgeMock);

const { Inspector } = await import('./Inspector');
const { resetPhotoInfoForTests } = await import('./photoInfo');
type Props = Parameters<typeof Inspector>[0];

const photo = (name: string, extra: Partial<Photo> = {}): Photo => ({
  path: `/s/${name}.jpg`,
  name: `${name}.jpg`,
  thumb: `/t/${name}.jpg`,
  width: 6000,
  height: 4000,
  score: 0.824,
  group: 1,
  scene: 1,
  taken_at: null,
  sharp_score: 0.005,
  expo_score: 0.71,
  ai_score: 0.66,
  pref_score: null,
  clip_score: null,
  sys_score: 0.4567,
  clipped_high: 0.0123,
  clipped_low: 0.5,
  face_count: 2,
  face_min: null,
  kind: 'portrait',
  ...extra,
});

const info = {
  format: 'JPEG',
  bytes: 2_400_000,
  color_space: 'Uncalibrated',
  bit_depth: '8, 8, 8',
  camera: 'Maker Z1',
  lens: null,
  focal: '50 mm',
  focal_35: '75 mm',
  aperture: 'f/2.8',
  shutter: '1/250 s',
  iso: null,
  taken: '2024-05-01 10:00:00',
  exposure_bias: null,
  white_balance: 'Auto',
  flash: null,
  metering: null,
  exposure_program: null,
  files: [
    { path: '/s/a.jpg', bytes: 2_400_000 },
    { path: '/s/a.nef', bytes: 25_000_000 },
  ],
};

const a = photo('a');
const onMark = vi.fn();
const onStar = vi.fn();
const onSelect = vi.fn();
const base: Props = {
  phase: 'done',
  projectId: 'p1',
  photo: a,
  decision: { state: 'keep', manual: true },
  multi: 0,
  stars: 3,
  mates: [],
  keys: { keep: 'P', review: 'R', reject: 'X' },
  onMark,
  onStar,
  onZoom: () => {},
  onSelect,
};

const text = (el: HTMLElement, id: string) => el.querySelector(`[data-testid=${id}]`)?.textContent;
const button = (el: HTMLElement, title: string) => [...el.querySelectorAll('button')].find((b) => b.title === title || b.textContent === title) ?? null;

let unmount = () => {};
beforeEach(() => {
  backend.reset();
  resetPhotoInfoForTests();
  vi.clearAllMocks();
  backend.on('photo_info', () => info);
});
afterEach(() => unmount());

async function show(props: Partial<Props> = {}) {
  const view = await render(<Inspector {...base} {...props} />);
  unmount = view.unmount;
  await act(tick);
  return view;
}

describe('Inspector', () => {
  it('shows a manual keep first, then the analysis reasons it asks for', async () => {
    const answer = deferred<unknown>();
    backend.on('decide_reasons', () => answer.promise);
    const { el } = await show();
    expect(backend.calls.find((c) => c.cmd === 'decide_reasons')?.args).toEqual({ key: 'p1', path: '/s/a.jpg' });
    // Until the answer comes only the manual reason shows.
    expect(text(el, 'inspector-reasons')).toBe('You marked this as “Keep”');
    await act(async () => answer.resolve([{ k: 'reason.manual', p: { stateKey: 'state.keep' } }, { k: 'reason.keepSolo', p: { score: 82 } }, { k: 'reason.nearBest' }]));
    expect(text(el, 'inspector-reasons')).toBe("You marked this as “Keep”; Overall 82, meets the keep standard; Close to the group's best — compare before deciding");
  });

  it('keeps only the manual reason when the back end fails, and none for a suggestion', async () => {
    backend.on('decide_reasons', () => Promise.reject('stale'));
    const { el, rerender } = await show();
    expect(text(el, 'inspector-reasons')).toBe('You marked this as “Keep”');
    await rerender(<Inspector {...base} decision={{ state: 'reject', manual: false }} />);
    await act(tick);
    expect(text(el, 'inspector-reasons')).toBe('');
  });

  it('asks nothing while the analysis runs and shows the live reasons', async () => {
    const { el } = await show({ phase: 'scanning', decision: { state: 'reject', manual: false, reasons: [{ k: 'reason.blur' }, { k: 'reason.under' }] } });
    expect(backend.count('decide_reasons')).toBe(0);
    expect(text(el, 'inspector-reasons')).toBe("Subject isn't sharp enough — likely missed focus or camera shake; Very dark overall, with almost no usable detail");
    expect(el.querySelector('[aria-pressed=true].insp-mark')?.textContent).toBe('Reject');
  });

  it('shows the score, the bars and the details', async () => {
    backend.on('decide_reasons', () => []);
    const { el } = await show();
    expect(text(el, 'inspector-overall')).toBe('82');
    expect(el.querySelector('.insp-kind')?.textContent).toBe('Portrait');
    // A near-zero bar stays visible; a missing taste score has no bar.
    expect((el.querySelector('[data-testid=bar-sharp] .insp-bar-fill') as HTMLElement).style.width).toBe('2%');
    expect(text(el, 'bar-ai')).toBe('AI impression66');
    expect(el.querySelector('[data-testid=bar-pref]')).toBeNull();
    const details = el.querySelector('[data-testid=inspector-details]') as HTMLElement;
    expect(details.querySelector('.insp-acc-hint')?.textContent).toBe('On-device model — · System aesthetics 0.46');
    await click(details.querySelector('button'));
    expect([...details.querySelectorAll('dd')].map((d) => d.textContent)).toEqual(['—', '0.46', '1.2% / 50.0%', '2 · quality —']);
  });

  it('leaves the system aesthetics out when the photo has no such score', async () => {
    backend.on('decide_reasons', () => []);
    const { el } = await show({ photo: { ...a, sys_score: null, clip_score: 0.43 } });
    const details = el.querySelector('[data-testid=inspector-details]') as HTMLElement;
    expect(details.querySelector('.insp-acc-hint')?.textContent).toBe('On-device model 43');
    await click(details.querySelector('button'));
    expect([...details.querySelectorAll('dt')].map((d) => d.textContent)).not.toContain('System aesthetics');
  });

  it('shows the shooting information with the colour line and the RAW companion', async () => {
    backend.on('decide_reasons', () => []);
    const { el } = await show();
    const file = el.querySelector('[data-testid=inspector-file]') as HTMLElement;
    expect(file.querySelector('.insp-acc-hint')?.textContent).toBe('JPEG · 2.4 MB');
    await click(file.querySelector('button'));
    expect(file.querySelector('.shot-kind')?.textContent).toBe('RAW + JPG');
    expect([...file.querySelectorAll('.shot-value')].map((v) => v.textContent)).toEqual(['1/250 s', 'f/2.8', '—', '50 mm ≈ 75 mm']);
    const rows = Object.fromEntries([...file.querySelectorAll('.shot-rows > div')].map((d) => [d.querySelector('dt')?.textContent, d.querySelector('dd')?.textContent]));
    expect(rows).toMatchObject({ Camera: 'Maker Z1', 'White balance': 'Auto', Format: 'JPEG · 2.4 MB', Pixels: '6000 × 4000 · 24.0 MP', 'Color space': '8 bit', Files: 'a.jpg 2.4 MB' });
    expect(rows).not.toHaveProperty('Lens');
    expect(backend.count('photo_info')).toBe(1);
  });

  it('marks, rates and clears the rating with its buttons', async () => {
    backend.on('decide_reasons', () => []);
    const { el } = await show();
    expect(el.querySelector('[aria-pressed=true].insp-mark')?.textContent).toBe('Keep');
    await click(button(el, 'Reject · X'));
    expect(onMark).toHaveBeenCalledWith('reject');
    await click(button(el, `${translate('en', 'stars.set', { count: 5 })} · 5`));
    await click(button(el, `${translate('en', 'stars.clear')} · 3`));
    expect(onStar.mock.calls).toEqual([[5], [0]]);
  });

  it('lists the similar shots and selects one', async () => {
    backend.on('decide_reasons', () => []);
    const b = photo('b', { group_best: true });
    const { el } = await show({ mates: [b, a], multi: 3 });
    expect(text(el, 'inspector-multi')).toBe('3 selected: P / R / X mark them all, Ctrl+Z undoes the batch');
    const mates = [...el.querySelectorAll('.insp-mate')];
    expect(mates.map((m) => m.className)).toEqual(['insp-mate best', 'insp-mate current']);
    await click(mates[0]!);
    expect(onSelect).toHaveBeenCalledWith('/s/b.jpg');
  });

  it('teaches the keys without a selection', async () => {
    const { el } = await show({ photo: undefined, decision: undefined });
    expect(el.querySelector('[data-testid=inspector-empty] li:last-child')?.textContent).toBe('XReject');
    expect(backend.count('photo_info')).toBe(0);
  });
});
