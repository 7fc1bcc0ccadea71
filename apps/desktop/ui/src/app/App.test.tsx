import { beforeEach, describe, expect, it, vi } from 'vitest';
import { backend } from '../test/fakeBridge';

vi.mock('../bridge/bridge', async () => (await import('../test/fakeBridge')).bridgeMock);

const { menuShortcut, onMenu } = await import('./App');
const { frameStore } = await import('../stores/frame');
const { machineInfo } = await import('../stores/machine');

beforeEach(() => backend.reset());

describe('native menu events', () => {
  it('toggle the sidebar and inspector and open the settings', async () => {
    const before = frameStore.get();
    await onMenu('toggle-sidebar');
    await onMenu('toggle-inspector');
    expect(frameStore.get()).toMatchObject({ sidebarHidden: !before.sidebarHidden, inspectorHidden: !before.inspectorHidden });
    await onMenu('open-settings');
    expect(frameStore.get().module).toBe('settings');
    await onMenu('something-else');
    expect(frameStore.get().module).toBe('settings');
  });
});

describe('the menu shortcuts in a browser', () => {
  const key = (key: string, code: string, mods: Partial<Record<'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey', boolean>> = {}) => ({
    key,
    code,
    ctrlKey: false,
    metaKey: false,
    altKey: false,
    shiftKey: false,
    ...mods,
  });
  it.each([
    [key('o', 'KeyO', { ctrlKey: true }), 'open-folder'],
    [key('O', 'KeyO', { metaKey: true }), 'open-folder'],
    [key(',', 'Comma', { ctrlKey: true }), 'open-settings'],
    [key('ß', 'KeyS', { ctrlKey: true, altKey: true }), 'toggle-sidebar'],
    [key('i', 'KeyI', { ctrlKey: true, altKey: true }), 'toggle-inspector'],
    [key('o', 'KeyO'), null],
    [key('o', 'KeyO', { ctrlKey: true, shiftKey: true }), null],
    [key('z', 'KeyZ', { ctrlKey: true }), null],
  ])('%o gives %s', (e, id) => {
    expect(menuShortcut(e)).toBe(id);
  });
});

describe('machine facts', () => {
  it('fall back to 8 GB and 4 cores, asked once', async () => {
    expect(await machineInfo()).toEqual({ memory_gb: 8, cores: 4 });
    await machineInfo();
    expect(backend.count('machine_info')).toBe(1);
  });
});
