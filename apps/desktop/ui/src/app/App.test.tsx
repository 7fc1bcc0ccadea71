import { beforeEach, describe, expect, it, vi } from 'vitest';
import { backend } from '../test/fakeBridge';

vi.mock('../bridge/bridge', async () => (await import('../test/fakeBridge')).bridgeMock);

const { onMenu } = await import('./App');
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

describe('machine facts', () => {
  it('fall back to 8 GB and 4 cores, asked once', async () => {
    expect(await machineInfo()).toEqual({ memory_gb: 8, cores: 4 });
    await machineInfo();
    expect(backend.count('machine_info')).toBe(1);
  });
});
