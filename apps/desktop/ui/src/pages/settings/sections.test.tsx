// The sections' own rules with a stand-in back end: the tier follows pack downloads and
// removals, and the page scrolls to the section the workspace asks for.
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { backend, bridgeMock, tick } from '../../test/fakeBridge';
import { click, render } from '../../test/render';

vi.mock('../../bridge/bridge', () => ({ ...bridgeMock, appVersion: async () => '9.9.9', openUrl: async () => {} }));

const { DEFAULT_SETTINGS, settingsStore, updateSettings } = await import('../../stores/settings');
const packs = await import('../../stores/packs');
const { DataSection } = await import('./DataSection');
const { SettingsPage } = await import('./SettingsPage');
const { openSettingsAt } = await import('../../stores/frame');

let installed: Record<string, boolean>;

async function settle() {
  for (let i = 0; i < 8; i++) await act(tick);
}

beforeEach(() => {
  backend.reset();
  packs.resetPacksForTests();
  settingsStore.set(structuredClone(DEFAULT_SETTINGS));
  installed = { standard: true, high: true, ultra: false, search: false, eyes: false, faces: false, scenetext: false };
  backend.on('packs_status', () => Object.entries(installed).map(([id, inst]) => ({ id, installed: inst, bundled: false, bytes: 0 })));
  backend.on('pack_remove', ({ id }) => void (installed[id as string] = false));
  backend.on('pack_size', () => 1000);
  backend.on('pack_download', ({ id }) => void (installed[id as string] = true));
});
afterEach(() => document.body.replaceChildren());

describe('the model rows', () => {
  it('remove the installed high pack and reset its tier to automatic', async () => {
    updateSettings({ tier: 'high', tierRev: 4 });
    await packs.refreshPacks();
    const { el } = await render(<DataSection />);
    await click(el.querySelector('[data-testid=remove-high]'));
    await settle();
    expect(backend.calls.some((c) => c.cmd === 'pack_remove' && c.args.id === 'high')).toBe(true);
    expect([settingsStore.get().tier, settingsStore.get().tierRev]).toEqual([null, 5]);
    expect(el.querySelector('[data-testid=pack-high] [data-role=desc]')?.textContent).toMatch(/^Not downloaded · /);
  });

  it('keep the tier when another pack is removed, and take the ultra tier with its download', async () => {
    updateSettings({ tier: 'high', tierRev: 1 });
    await packs.refreshPacks();
    const { el } = await render(<DataSection />);
    await click(el.querySelector('[data-testid=remove-standard]'));
    await settle();
    expect(settingsStore.get().tier).toBe('high');

    await click(el.querySelector('[data-testid=get-ultra]'));
    await settle();
    expect(packs.packStore.get().prompt?.ids).toEqual(['ultra']);
    await act(() => packs.startDownload());
    await settle();
    expect([settingsStore.get().tier, settingsStore.get().tierRev]).toEqual(['ultra', 2]);

    // A cancelled download changes nothing.
    await click(el.querySelector('[data-testid=get-faces]'));
    await settle();
    act(() => packs.cancelPrompt());
    await settle();
    expect([settingsStore.get().tier, settingsStore.get().tierRev]).toEqual(['ultra', 2]);
  });
});

describe('packs this build cannot get', () => {
  it('say why in place of a download, in the model rows and the tier rows', async () => {
    installed = { standard: false, high: false, ultra: false, search: false, eyes: true, faces: false, scenetext: false };
    const cannot: Record<string, string> = { high: 'unverified', ultra: 'nosource', scenetext: 'unverified' };
    backend.on('packs_status', () =>
      Object.entries(installed).map(([id, inst]) => ({
        id, installed: inst, bundled: id === 'eyes', bytes: 0, available: !cannot[id], ...(cannot[id] ? { reason: cannot[id] } : {}),
      })),
    );
    const { AnalysisSection } = await import('./AnalysisSection');
    await packs.refreshPacks();
    const { el } = await render(
      <>
        <AnalysisSection />
        <DataSection />
      </>,
    );
    await settle();
    const q = (id: string) => el.querySelector(`[data-testid=${id}]`);
    for (const id of ['high', 'ultra', 'scenetext']) {
      expect(q(`get-${id}`), id).toBeNull();
      expect(q(`unavailable-${id}`)?.textContent).toBe('Not available in this build');
    }
    expect(q('pack-high')?.querySelector('[data-role=desc]')?.textContent).toBe(
      'Not downloaded · More careful scores; slower · Its model file has no published checksum, so a download could not be verified.',
    );
    expect(q('pack-ultra')?.querySelector('[data-role=desc]')?.textContent).toContain('no public source this app may use');
    for (const id of ['standard', 'search', 'faces']) expect(q(`get-${id}`), id).not.toBeNull();

    // The tier rows: the standard one can be downloaded, the others say why and can't be chosen.
    expect(q('tier-desc-fast')?.textContent).toMatch(/ · Download$/);
    expect(q('tier-desc-high')?.textContent).toMatch(/ · Not available in this build$/);
    expect(q('tier-why-ultra')?.textContent).toBe('Its model files have no public source this app may use.');
    expect((q('tier-high') as HTMLInputElement).disabled).toBe(true);
    expect((q('tier-fast') as HTMLInputElement).disabled).toBe(false);
    expect(q('tier-why-fast')).toBeNull();
  });
});

describe('the settings page', () => {
  it('scrolls the section the workspace asks for to the top', async () => {
    const scrolled: string[] = [];
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this.id);
    };
    for (const cmd of ['styles_list', 'nas_list', 'prefs_info', 'cache_size', 'proxy_info', 'nas_mirror_usage', 'backup_status']) backend.on(cmd, () => null);
    const { el } = await render(<SettingsPage />);
    act(() => openSettingsAt('sec-backup'));
    await settle();
    expect(scrolled).toEqual(['sec-backup']);
    expect([...el.querySelectorAll('section')].map((s) => s.id)).toEqual([
      'sec-general', 'sec-keys', 'sec-performance', 'sec-personal', 'sec-data', 'sec-backup', 'sec-nas', 'sec-about',
    ]);
    // Shown: it asked for its values, and failed or empty answers leave them empty.
    expect(backend.count('cache_size')).toBe(1);
    expect(el.querySelector('[data-testid=cache-size]')?.textContent).toBe('—');
    expect(el.querySelector('[data-testid=proxy]')).toBeNull();
    expect(el.querySelector('[data-testid=mirrors]')).toBeNull();
    expect(el.querySelector('[data-testid=version]')?.textContent).toBe('v9.9.9 (1)');
  });
});
