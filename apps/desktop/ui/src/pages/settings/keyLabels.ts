// The mark keys as the texts of this page name them.
import type { UiSettings } from '../../stores/settings';

const PRESET_KEYS = { default: { keep: 'p', review: 'r', reject: 'x' }, left: { keep: 'z', review: 'c', reject: 'x' } };

export function markKeyLabels(keymap: UiSettings['keymap']): { keep: string; review: string; reject: string } {
  const base = PRESET_KEYS[keymap?.preset === 'left' ? 'left' : 'default'];
  const custom = keymap?.custom ?? {};
  const key = (a: 'keep' | 'review' | 'reject') => (typeof custom[a] === 'string' && custom[a].length === 1 ? custom[a] : base[a]).toUpperCase();
  return { keep: key('keep'), review: key('review'), reject: key('reject') };
}
