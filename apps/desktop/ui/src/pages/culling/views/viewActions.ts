// What the single and compare views need of the modules around them, with stable
// identities: the marking keys' labels, the mark operations and the viewer.
import { useCallback, useMemo } from 'react';
import { useStore } from '../../../stores/store';
import { settingsStore } from '../../../stores/settings';
import { labels } from '../keys/keymap';
import type { KeyLabels, MarkState } from '../wall/PhotoTile';
import { markOps } from '../workspace/marks';
import { openViewer } from '../workspace/state';

export function useKeyLabels(): KeyLabels {
  const keymap = useStore(settingsStore).keymap;
  return useMemo(() => labels(keymap), [keymap]);
}

export function useViewActions() {
  // The compare view: a state, or null to clear the user's own mark of the state it has (a
  // second press of the same mark in place clears it).
  const inPlace = useCallback((path: string, state: MarkState | null, current?: MarkState) => {
    const target = state ?? current;
    if (target) markOps.markInPlace(path, target);
  }, []);
  return { open: openViewer, inPlace };
}
