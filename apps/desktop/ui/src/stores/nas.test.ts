import { beforeEach, describe, expect, it, vi } from 'vitest';
import { backend } from '../test/fakeBridge';

vi.mock('../bridge/bridge', async () => (await import('../test/fakeBridge')).bridgeMock);

const nas = await import('./nas');
const picker = await import('./picker');

const studio = { id: 'n1', name: 'Studio', host: 'nas.local', user: 'me', enabled: true, local: '/m/nas/n1', connected: false, error: null };

beforeEach(() => {
  backend.reset();
  nas.nasStore.set([]);
});

describe('NAS list', () => {
  it('takes every list answer, ignores other answers and keeps the list when refresh fails', async () => {
    backend.on('nas_list', () => [studio]);
    await nas.refreshNas();
    expect(nas.nasStore.get()).toEqual([studio]);
    backend.on('nas_set_enabled', () => ({ not: 'a list' }));
    await nas.setNasEnabled('n1', false);
    expect(nas.nasStore.get()).toEqual([studio]);
    backend.on('nas_list', () => {
      throw 'net:down';
    });
    await nas.refreshNas();
    expect(nas.nasStore.get()).toEqual([studio]);
    backend.on('nas_connect', () => {
      throw 'auth:bad password';
    });
    await expect(nas.connectNas('n1')).rejects.toBe('auth:bad password');
    expect(backend.calls.at(-1)).toEqual({ cmd: 'nas_connect', args: { id: 'n1', password: null } });
  });

  it.each([
    ['/home/me/.local/share/com.zephlin.app/nas/n1/Photos/2024', 'Studio · Photos/2024'],
    ['/x/nas/n1', 'Studio'],
    ['/x/nas/other/Photos', '/x/nas/other/Photos'],
    ['/home/me/Pictures', '/home/me/Pictures'],
  ])('shows %s as %s', (path, shown) => {
    expect(nas.displayPath(path, [studio])).toBe(shown);
  });
});

describe('folder picking', () => {
  it('opens the picker only with an enabled NAS, and a new request ends the old one with null', async () => {
    expect(await picker.pickFolder()).toBeNull(); // the system dialog stand-in answers nothing
    expect(picker.pickerStore.get()).toBeNull();
    nas.nasStore.set([studio]);
    const first = picker.pickFolder();
    expect(picker.pickerStore.get()?.shareId).toBeNull();
    const second = picker.openPicker('n1', { nasOnly: true });
    await expect(first).resolves.toBeNull();
    picker.pickerStore.get()!.resolve('/m/nas/n1/Photos');
    await expect(second).resolves.toBe('/m/nas/n1/Photos');
    expect(picker.pickerStore.get()).toBeNull();
  });
});
