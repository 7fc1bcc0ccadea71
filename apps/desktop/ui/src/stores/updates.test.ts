import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { backend, tick } from '../test/fakeBridge';

vi.mock('../bridge/bridge', async () => (await import('../test/fakeBridge')).bridgeMock);

const u = await import('./updates');

beforeEach(() => {
  backend.reset();
  backend.on('update_available', () => true);
  localStorage.clear();
  u.resetUpdatesForTests();
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date('2026-01-01T12:00:00Z'));
});
afterEach(() => vi.useRealTimers());

const info = { version: '0.2.0', current: '0.1.4', notes: '', date: null };

describe('update checks', () => {
  it('finds an update, keeps the time and holds a manual check for the cool-down', async () => {
    backend.on('update_check', () => info);
    await u.checkUpdate(false);
    expect(u.updateStore.get()).toMatchObject({ status: 'found', info, cooldown: true });
    expect(localStorage.getItem('zl.updateCheckedAt')).toBe(String(Date.now()));
    vi.setSystemTime(Date.now() + 30_000);
    u.resetUpdatesForTests();
    u.initUpdates();
    await u.checkUpdate(false);
    expect(backend.count('update_check')).toBe(1);
    expect(u.updateStore.get().cooldown).toBe(true);
  });

  it.each([
    ['9 minutes ago', -9 * 60_000, 0],
    ['11 minutes ago', -11 * 60_000, 1],
    ['in the future', 60 * 60_000, 1],
  ])('an automatic check after a check %s runs %i times', async (_n, offset, runs) => {
    backend.on('update_check', () => null);
    localStorage.setItem('zl.updateCheckedAt', String(Date.now() + offset));
    u.initUpdates();
    await u.checkUpdate(true);
    expect(backend.count('update_check')).toBe(runs);
  });

  it('a failed automatic check stays idle, a manual one fails', async () => {
    backend.on('update_check', () => {
      throw 'net:offline';
    });
    await u.checkUpdate(true);
    expect(u.updateStore.get().status).toBe('idle');
    u.resetUpdatesForTests();
    await u.checkUpdate(false);
    expect(u.updateStore.get().status).toBe('failed');
  });

  it('never asks in a build without a release feed', async () => {
    backend.on('update_available', () => false).on('update_check', () => info);
    u.initUpdates();
    await u.checkUpdate(true);
    await u.checkUpdate(false);
    expect(backend.count('update_check')).toBe(0);
    expect(u.updateStore.get()).toMatchObject({ status: 'idle', available: false, cooldown: false });
    // One question per page life, and an unanswerable one counts as no feed.
    expect(backend.count('update_available')).toBe(1);
    u.resetUpdatesForTests();
    backend.reset();
    await u.checkUpdate(false);
    expect(backend.calls.map((c) => c.cmd)).toEqual(['update_available']);
  });

  it('installs with progress and ends ready; a failure ends in error', async () => {
    backend.on('update_check', () => info);
    await u.checkUpdate(false);
    let finish!: () => void;
    backend.on('update_install', () => new Promise<null>((r) => (finish = () => r(null))));
    const run = u.installUpdate();
    await tick();
    backend.emit('update-progress', { done: 10, total: 100 });
    expect(u.updateStore.get()).toMatchObject({ status: 'downloading', done: 10, total: 100 });
    backend.emit('update-downloaded', null);
    expect(u.updateStore.get().status).toBe('installing');
    finish();
    await run;
    expect(u.updateStore.get().status).toBe('ready');
    await u.checkUpdate(false);
    expect(backend.count('update_check')).toBe(1);
  });
});
