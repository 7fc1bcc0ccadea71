// Short descriptions of the project's scenes, made by the back end after an analysis and sent
// as events: named from the vocabulary at once, captioned one by one when the pack is there.
// The texts live in a store of their own so the filter panel and the scene gallery can come
// and go while one listener, mounted for the workspace's whole life, fills it.
import { useEffect, useRef } from 'react';
import { invoke, listen } from '../../../bridge/bridge';
import type { Locale } from '../../../i18n/i18n';
import { ensurePack, isInstalled, packStore, unavailableReason } from '../../../stores/packs';
import { createStore, useStore } from '../../../stores/store';
import type { Photo } from '../wall/photo';
import { sceneRequest } from './filters';

export interface Progress {
  done: number;
  total: number;
}

interface SceneText {
  id: number;
  text: string;
}

export interface SceneTextState {
  texts: ReadonlyMap<number, string>;
  progress: Progress | null;
}

export const sceneTextStore = createStore<SceneTextState>({ texts: new Map(), progress: null });

const isText = (v: unknown): v is SceneText =>
  typeof v === 'object' && v !== null && typeof (v as SceneText).id === 'number' && typeof (v as SceneText).text === 'string';

// Single texts come one per caption and are applied together 250 ms after the first of a
// burst; the vocabulary's lists come all at once and wait only 50 ms.
export const SINGLE_MS = 250;
export const LIST_MS = 50;

let current: { photos: readonly Photo[]; locale: Locale } | null = null;

function request(caption: boolean): void {
  if (!current) return;
  const scenes = sceneRequest(current.photos);
  sceneTextStore.set({ texts: new Map(), progress: { done: 0, total: scenes.length } });
  // The command answers once the work is over: without captions the back end's last
  // progress event still counts the scenes it left undescribed, so the answer ends it.
  const settled = () => {
    if (current === asked) sceneTextStore.update((s) => ({ ...s, progress: null }));
  };
  const asked = current;
  invoke('scene_text', { scenes, zh: current.locale.startsWith('zh'), caption }).then(settled, settled);
}

// The gallery's "describe the rest": the captions pack first, then a request with captions.
export function describeScenes(): void {
  void ensurePack('scenetext').then((answer) => {
    if (answer !== 'cancelled') request(true);
  });
}

// Listens for the texts and asks for them whenever a finished analysis shows photos, and
// again when they, the captions pack or the page language change.
export function useSceneTextSource(active: boolean, photos: readonly Photo[], locale: Locale): void {
  useStore(packStore);
  const caption = isInstalled('scenetext');
  const buffers = useRef({ single: [] as SceneText[], list: [] as SceneText[], singleTimer: 0, listTimer: 0 });

  useEffect(() => {
    const b = buffers.current;
    const apply = (items: SceneText[]) =>
      sceneTextStore.update((s) => {
        const texts = new Map(s.texts);
        for (const x of items) texts.set(x.id, x.text);
        return { ...s, texts };
      });
    const stops = [
      listen<unknown>('scene-text', (e) => {
        if (!isText(e)) return;
        b.single.push(e);
        if (!b.singleTimer)
          b.singleTimer = window.setTimeout(() => {
            b.singleTimer = 0;
            apply(b.single.splice(0));
          }, SINGLE_MS);
      }),
      listen<unknown>('scene-texts', (list) => {
        if (!Array.isArray(list)) return;
        b.list.push(...list.filter(isText));
        if (!b.listTimer)
          b.listTimer = window.setTimeout(() => {
            b.listTimer = 0;
            apply(b.list.splice(0));
          }, LIST_MS);
      }),
      listen<Progress>('scene-text-progress', (p) => {
        if (typeof p?.done !== 'number' || typeof p.total !== 'number') return;
        sceneTextStore.update((s) => ({ ...s, progress: p.done >= p.total ? null : { done: p.done, total: p.total } }));
      }),
    ];
    return () => {
      window.clearTimeout(b.singleTimer);
      window.clearTimeout(b.listTimer);
      b.singleTimer = b.listTimer = 0;
      b.single = [];
      b.list = [];
      for (const s of stops) void s.then((stop) => stop());
    };
  }, []);

  useEffect(() => {
    current = active && photos.length > 0 ? { photos, locale } : null;
    if (current) request(caption);
  }, [active, photos, locale, caption]);
}

export interface SceneTexts extends SceneTextState {
  // True when the captions pack is missing and a scene is still without a text.
  canDescribe: boolean;
  // Why the captions pack cannot be had in this build when a scene is still without a
  // text ("unverified", "nosource"); then nothing is offered to download.
  cannotDescribe: string | null;
  describe: () => void;
}

export function useSceneTexts(photos: readonly Photo[]): SceneTexts {
  const state = useStore(sceneTextStore);
  useStore(packStore);
  const missing = photos.some((p) => !state.texts.has(p.scene));
  const why = missing ? unavailableReason('scenetext') : null;
  return { ...state, canDescribe: !isInstalled('scenetext') && missing && !why, cannotDescribe: why, describe: describeScenes };
}

export function resetSceneTextsForTests(): void {
  current = null;
  sceneTextStore.set({ texts: new Map(), progress: null });
}
