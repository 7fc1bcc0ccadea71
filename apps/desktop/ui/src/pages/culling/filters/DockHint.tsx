// The card that teaches the tile dock and the marking keys to a new user: shown a moment
// after the wall of an analysed project appears, until four marks were made or it was
// dismissed. The compare view's hint follows the same counter.
import { useEffect, useState } from 'react';
import { useT } from '../../../i18n/i18n';
import { readKey, writeKey } from '../../../stores/storage';
import { createStore, useStore } from '../../../stores/store';
import type { Layout } from '../../../stores/storage';

const KEY = 'zl.hint.dock';
const SHOWN_BELOW = 4;
const DISMISSED = 99;
const DELAY_MS = 600;

const read = () => {
  const n = Number(readKey(KEY));
  return Number.isFinite(n) && n > 0 ? Math.floor(n) : 0;
};

export const dockHintStore = createStore(read());

const store = (n: number) => {
  writeKey(KEY, String(n));
  dockHintStore.set(n);
};

// Every recorded mark counts, up to where the hint stops; a dismissal stays.
export const countDockHintMark = () => {
  const n = dockHintStore.get();
  if (n < SHOWN_BELOW) store(n + 1);
};
export const dismissDockHint = () => store(DISMISSED);
export const dockHintDue = (n: number) => n < SHOWN_BELOW;

export function resetDockHintForTests(): void {
  dockHintStore.set(read());
}

export function DockHint({ phase, layout, gallery, keys }: { phase: string; layout: Layout; gallery: boolean; keys: { keep: string; reject: string } }) {
  const { t } = useT();
  const count = useStore(dockHintStore);
  const place = phase === 'done' && (layout === 'justified' || layout === 'grid') && !gallery;
  const [ready, setReady] = useState(false);
  useEffect(() => {
    if (!place) return;
    const timer = window.setTimeout(() => setReady(true), DELAY_MS);
    return () => {
      window.clearTimeout(timer);
      setReady(false);
    };
  }, [place]);
  if (!place || !ready || !dockHintDue(count)) return null;
  return (
    <div className="dock-hint" role="status" data-testid="dock-hint">
      <span>{t('cull.hint', keys)}</span>
      <button onClick={dismissDockHint}>{t('cull.hintDismiss')}</button>
    </div>
  );
}
