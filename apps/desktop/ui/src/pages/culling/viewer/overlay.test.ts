import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBackend } from '../../../test/fakeBridge';
import { OverlaySession, resetOverlayForTests } from './overlay';

const frame = { left: 100, top: 60, width: 800, height: 500 };

function setup(supported: unknown = true) {
  const backend = new FakeBackend();
  backend.on('hdr_overlay_supported', () => supported).on('hdr_overlay_show', () => true).on('hdr_overlay_move', () => null).on('hdr_overlay_hide', () => null);
  const adopted: unknown[] = [];
  const events = { shown: [] as boolean[], presses: 0 };
  const session = new OverlaySession(
    { invoke: (c, a) => backend.invoke(c, a), listen: (e, h) => backend.listen(e, h) },
    {
      measure: () => frame,
      view: () => ({ box: { x: 100, y: 60, w: 800, h: 500 }, clip: { x: 100, y: 60, w: 800, h: 500 }, scale: 1, x: 0, y: 0, nav: { w: 150, h: 94 }, glide: false }),
      shown: (on) => events.shown.push(on),
      adopt: (v) => adopted.push(v),
      press: () => (events.presses += 1),
    },
  );
  return { backend, session, adopted, events };
}

beforeEach(() => {
  vi.useFakeTimers();
  resetOverlayForTests();
});
afterEach(() => vi.useRealTimers());

describe('native overlay sequence', () => {
  it('waits, asks support once, lets the frame settle, then shows with the view', async () => {
    const { backend, session, events } = setup();
    const run = session.start('/p/a.heic', true);
    await vi.advanceTimersByTimeAsync(349);
    expect(backend.count('hdr_overlay_supported')).toBe(0);
    await vi.advanceTimersByTimeAsync(1 + 70);
    await run;
    const show = backend.calls.find((c) => c.cmd === 'hdr_overlay_show')!;
    expect(show.args).toMatchObject({ path: '/p/a.heic', requireHdr: true, view: { box: { x: 100, w: 800 }, seq: 0 } });
    expect(events.shown).toEqual([true]);
    session.stop();
    const next = session.start('/p/b.heic', false);
    await vi.advanceTimersByTimeAsync(500);
    await next;
    expect(backend.count('hdr_overlay_supported')).toBe(1);
    expect(backend.calls.filter((c) => c.cmd === 'hdr_overlay_hide').map((c) => c.args)).toEqual([{}]);
  });

  it('draws itself when the screen has no overlay', async () => {
    const { backend, session, events } = setup(false);
    const run = session.start('/p/a.heic', true);
    await vi.advanceTimersByTimeAsync(1500);
    await run;
    expect(backend.count('hdr_overlay_show')).toBe(0);
    expect(events.shown).toEqual([]);
  });

  it('hides a late show answer for a photo no longer shown', async () => {
    const { backend, session, events } = setup();
    let answer!: (v: boolean) => void;
    backend.on('hdr_overlay_show', () => new Promise((r) => (answer = r)));
    const run = session.start('/p/a.heic', true);
    await vi.advanceTimersByTimeAsync(500);
    session.stop();
    answer(true);
    await run;
    expect(events.shown).toEqual([]);
    expect(backend.calls.at(-1)).toEqual({ cmd: 'hdr_overlay_hide', args: {} });
  });

  it('adopts only reports that answer the latest page change, and closes the Live menu on a press', async () => {
    const { backend, session, adopted, events } = setup();
    const run = session.start('/p/a.heic', true);
    await vi.advanceTimersByTimeAsync(500);
    await run;
    session.bump();
    session.bump(); // the user pressed "+" after the overlay's own change
    backend.emit('hdr-view', { scale: 2, x: 10, y: 0, ack: 1, press: false });
    expect(adopted).toEqual([]);
    backend.emit('hdr-view', { scale: 3, x: 20, y: 5, ack: 2, press: false });
    expect(adopted).toEqual([{ scale: 3, x: 20, y: 5 }]);
    backend.emit('hdr-view', { scale: 3, x: 20, y: 5, ack: 0, press: true });
    expect(events.presses).toBe(1);
    session.move();
    expect(backend.calls.at(-1)).toMatchObject({ cmd: 'hdr_overlay_move', args: { view: { seq: 2 } } });
    session.release();
    expect(backend.calls.at(-1)).toEqual({ cmd: 'hdr_overlay_hide', args: { release: true } });
  });
});
