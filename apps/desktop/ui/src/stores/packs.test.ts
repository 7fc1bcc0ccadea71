import { beforeEach, describe, expect, it, vi } from 'vitest';
import { backend, deferred, tick } from '../test/fakeBridge';

vi.mock('../bridge/bridge', async () => (await import('../test/fakeBridge')).bridgeMock);

const packs = await import('./packs');
const { packStore, ensurePacks, startDownload, cancelPrompt, closePrompt, chooseStandard } = packs;

const status = (installed: Record<string, boolean>) => () =>
  Object.entries(installed).map(([id, inst]) => ({ id, installed: inst, bundled: false, bytes: 0 }));

beforeEach(() => {
  backend.reset();
  packs.resetPacksForTests();
});

async function settle() {
  for (let i = 0; i < 5; i++) await tick();
}

describe('ensurePacks', () => {
  it('answers ready when nothing is missing', async () => {
    backend.on('packs_status', status({ standard: true, high: false }));
    await expect(ensurePacks(['standard'])).resolves.toBe('ready');
    expect(packStore.get().prompt).toBeNull();
  });

  it('shows the error prompt when the pack list cannot be read, and asks again on retry', async () => {
    backend.on('packs_status', () => {
      throw 'net:down';
    });
    const result = ensurePacks(['high']);
    await settle();
    expect(packStore.get().prompt).toMatchObject({ phase: 'error', error: 'net:down', id: 'high' });
    backend.on('packs_status', status({ high: true }));
    await startDownload();
    await expect(result).resolves.toBe('ready');
  });

  it('asks with the size, downloads with progress and resolves downloaded', async () => {
    let installed = false;
    backend.on('packs_status', () => status({ high: installed })());
    backend.on('pack_size', () => 5000);
    const download = deferred<null>();
    backend.on('pack_download', () => download.promise);
    const result = ensurePacks(['high'], true);
    await settle();
    expect(packStore.get().prompt).toMatchObject({ phase: 'ask', bytes: 5000, offerStandard: true });
    void startDownload();
    await settle();
    expect(packStore.get().prompt).toMatchObject({ phase: 'downloading', stage: 'connecting' });
    backend.emit('model-progress', { done: 2500, total: 5000, speed: 100, stage: 'downloading' });
    expect(packStore.get().prompt).toMatchObject({ done: 2500, total: 5000, speed: 100 });
    closePrompt();
    expect(packStore.get().prompt?.hidden).toBe(true);
    installed = true;
    download.resolve(null);
    await expect(result).resolves.toBe('downloaded');
    expect(packStore.get().prompt).toBeNull();
  });

  it('sums a bundle and maps its progress over the finished packs', async () => {
    backend.on('packs_status', status({ search: false, faces: false }));
    backend.on('pack_size', (a) => (a.id === 'search' ? 1000 : 3000));
    const second = deferred<null>();
    backend.on('pack_download', (a) => (a.id === 'search' ? null : second.promise));
    void ensurePacks(['search', 'faces', 'search']);
    await settle();
    expect(packStore.get().prompt).toMatchObject({ id: 'bundle', ids: ['search', 'faces'], bytes: 4000 });
    void startDownload();
    await settle();
    backend.emit('model-progress', { done: 500, total: 3000 });
    expect(packStore.get().prompt).toMatchObject({ done: 1500, total: 4000 });
  });

  it('ends as cancelled when the download reports cancelled, and shows other failures', async () => {
    backend.on('packs_status', status({ ultra: false }));
    backend.on('pack_size', () => 10);
    const dl = deferred<null>();
    backend.on('pack_download', () => dl.promise);
    backend.on('pack_cancel', () => {
      dl.reject('cancelled');
      return null;
    });
    const first = ensurePacks(['ultra']);
    await settle();
    void startDownload();
    await settle();
    cancelPrompt();
    await expect(first).resolves.toBe('cancelled');

    backend.on('pack_download', () => {
      throw 'space:models:100:5';
    });
    const second = ensurePacks(['ultra']);
    await settle();
    await startDownload();
    expect(packStore.get().prompt).toMatchObject({ phase: 'error', error: 'space:models:100:5', hidden: false });
    chooseStandard();
    await expect(second).resolves.toBe('standard');
  });

  it('opens two requests one after the other', async () => {
    backend.on('packs_status', status({ high: false, ultra: false }));
    backend.on('pack_size', () => 1);
    const a = ensurePacks(['high']);
    const b = ensurePacks(['ultra']);
    await settle();
    expect(packStore.get().prompt?.id).toBe('high');
    cancelPrompt();
    await expect(a).resolves.toBe('cancelled');
    await settle();
    expect(packStore.get().prompt?.id).toBe('ultra');
    cancelPrompt();
    await expect(b).resolves.toBe('cancelled');
  });

  it('offers nothing to download for a pack this build cannot get, and says why', async () => {
    backend.on('packs_status', () => [
      { id: 'standard', installed: false, bundled: false, bytes: 0, available: true },
      { id: 'high', installed: false, bundled: false, bytes: 0, available: false, reason: 'unverified' },
      { id: 'faces', installed: false, bundled: false, bytes: 0, available: true },
    ]);
    backend.on('pack_size', () => 10);
    expect(packs.isAvailable('standard')).toBe(true); // not known yet
    const one = ensurePacks(['high'], true);
    await settle();
    expect(packStore.get().prompt).toMatchObject({ id: 'high', phase: 'unavailable', offerStandard: true });
    expect(packs.unavailableReason('high')).toBe('unverified');
    expect(packs.isAvailable('faces')).toBe(true);
    // Nothing starts, whatever is pressed.
    await startDownload();
    expect(packStore.get().prompt?.phase).toBe('unavailable');
    chooseStandard();
    await expect(one).resolves.toBe('standard');

    const bundle = ensurePacks(['high', 'faces']);
    await settle();
    expect(packStore.get().prompt).toMatchObject({ id: 'bundle', ids: ['high', 'faces'], phase: 'unavailable', offerStandard: false });
    cancelPrompt();
    await expect(bundle).resolves.toBe('cancelled');
    expect(backend.calls.filter((c) => c.cmd === 'pack_size' || c.cmd === 'pack_download')).toEqual([]);
  });

  it('opens an error prompt when a size cannot be had', async () => {
    backend.on('packs_status', status({ eyes: false }));
    backend.on('pack_size', () => {
      throw 'eyes.onnx has no download address';
    });
    void ensurePacks(['eyes']);
    await settle();
    expect(packStore.get().prompt).toMatchObject({ phase: 'error', error: 'eyes.onnx has no download address', offerStandard: false });
  });
});
