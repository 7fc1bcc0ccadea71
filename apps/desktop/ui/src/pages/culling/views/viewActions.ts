// What the tiles and the single and compare views need of the modules around them, with
// stable identities so memoised tiles do not render again: the marking keys' labels, the
// mark operations and the viewer.
import { useCallback, useMemo } from 'react';
import { useStore } from '../../../stores/store';
import { settingsStore } from '../../../stores/settings';
import { labels } from '../keys/keymap';
import type { KeyLabels, MarkState } from '../wall/PhotoTile';
import { hosted } from '../workspace/hosted';

export function useKeyLabels(): KeyLabels {
  const keymap = useStore(settingsStore).keymap;
  return useMemo(() => labels(keymap), [keymap]);
}

export function useViewActions() {
  const open = useCallback((path: string) => hosted.openViewer?.(path), []);
  // The tile dock: the marks module decides whether a press sets or clears.
  const dock = useCallback((path: string, state: MarkState) => hosted.marks?.dockMark(path, state), []);
  // The compare view: a state, or null to clear the user's own mark of the state it has.
  const inPlace = useCallback((path: string, state: MarkState | null, current?: MarkState) => {
    const target = state ?? current;
    if (target) hosted.marks?.markInPlace(path, target);
  }, []);
  return { open, dock, inPlace, canMark: hosted.marks !== null };
}
