// Short descriptions of the project's scenes, made by the back end after an analysis and sent
// as events: named from the vocabulary at once, captioned one by one when the pack is there.
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, listen } from '../../../bridge/bridge';
import type { Locale } from '../../../i18n/i18n';
import { ensurePack, isInstalled, packStore } from '../../../stores/packs';
import { useStore } from '../../../stores/store';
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

const isText = (v: unknown): v is SceneText =>
  typeof v === 'object' && v !== null && typeof (v as SceneText).id === 'number' && typeof (v as SceneText).text === 'string';

export interface SceneTexts {
  texts: ReadonlyMap<number, string>;
  progress: Progress | null;
  // True when the captions pack is missing and a scene is still without a text.
  canDescribe: boolean;
  describe: () => void;
}

// Single texts come one per caption and are applied together 250 ms after the first of a
// burst; the vocabulary's lists come all at once and wait only 50 ms.
const SINGLE_MS = 250;
const LIST_MS = 50;

export function useSceneTexts(active: boolean, photos: readonly Photo[], locale: Locale): SceneTexts {
  const [texts, setTexts] = useState<ReadonlyMap<number, string>>(new Map());
  const [progress, setProgress] = useState<Progress | null>(null);
  useStore(packStore);
  const caption = isInstalled('scenetext');
  const buffers = useRef({ single: [] as SceneText[], list: [] as SceneText[], singleTimer: 0, listTimer: 0 });

  useEffect(() => {
    const b = buffers.current;
    const apply = (items: SceneText[]) =>
      setTexts((m) => {
        const next = new Map(m);
        for (const x of items) next.set(x.id, x.text);
        return next;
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
        setProgress(p.done >= p.total ? null : { done: p.done, total: p.total });
      }),
    ];
    return () => {
      window.clearTimeout(b.singleTimer);
      window.clearTimeout(b.listTimer);
      b.singleTimer = b.listTimer = 0;
      for (const s of stops) void s.then((stop) => stop());
    };
  }, []);

  const request = useCallback(
    (withCaption: boolean) => {
      const scenes = sceneRequest(photos);
      setTexts(new Map());
      setProgress({ done: 0, total: scenes.length });
      invoke('scene_text', { scenes, zh: locale.startsWith('zh'), caption: withCaption }).catch(() => setProgress(null));
    },
    [photos, locale],
  );

  useEffect(() => {
    if (active && photos.length > 0) request(caption);
  }, [active, photos, caption, request]);

  const describe = useCallback(() => {
    void ensurePack('scenetext').then((answer) => {
      if (answer !== 'cancelled') request(true);
    });
  }, [request]);

  const missing = photos.some((p) => !texts.has(p.scene));
  return { texts, progress, canDescribe: !caption && missing, describe };
}
