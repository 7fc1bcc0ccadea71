import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { backend, deferred } from '../test/fakeBridge';

vi.mock('../bridge/bridge', async () => (await import('../test/fakeBridge')).bridgeMock);

const b = await import('./backup');
const { updateSettings } = await import('./settings');
const { stylesStore } = await import('./styles');

const on = { configured: true, enabled: true, keep: 30, targets: [] };

beforeEach(() => {
  backend.reset();
  b.resetBackupForTests();
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

describe('automatic backup', () => {
  it('backs up 20 s after the last change, with the whole settings', async () => {
    backend.on('backup_status', () => on).on('backup_now', () => on);
    await b.startBackupStore();
    updateSettings({ learn: false });
    await vi.advanceTimersByTimeAsync(10_000);
    stylesStore.set([{ id: 'a', name: 'A' }]);
    await vi.advanceTimersByTimeAsync(19_000);
    expect(backend.count('backup_now')).toBe(0);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(backend.count('backup_now')).toBe(1);
    expect(backend.calls.find((c) => c.cmd === 'backup_now')!.args.settings).toMatchObject({ learn: false });
  });

  it('does nothing unless configured and enabled, and refreshes after a failure', async () => {
    backend.on('backup_status', () => ({ ...on, enabled: false }));
    await b.startBackupStore();
    updateSettings({ learn: true });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(backend.count('backup_now')).toBe(0);
    backend.on('backup_now', () => {
      throw 'auth:bad key';
    });
    b.backupStore.set(on);
    updateSettings({ learn: false });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(backend.count('backup_now')).toBe(1);
    expect(backend.count('backup_status')).toBe(2);
  });

  it('runs once more after a backup that was running when the timer fired', async () => {
    const slow = deferred<typeof on>();
    backend.on('backup_status', () => on).on('backup_now', () => (backend.count('backup_now') === 1 ? slow.promise : on));
    await b.startBackupStore();
    updateSettings({ learn: false });
    await vi.advanceTimersByTimeAsync(20_000);
    updateSettings({ learn: true });
    await vi.advanceTimersByTimeAsync(20_000);
    expect(backend.count('backup_now')).toBe(1);
    slow.resolve(on);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(backend.count('backup_now')).toBe(2);
  });
});
