// The mark keys as the texts of this page name them.
import type { UiSettings } from '../../stores/settings';
import { labels } from '../culling/keys/keymap';

export function markKeyLabels(keymap: UiSettings['keymap']): { keep: string; review: string; reject: string } {
  const l = labels(keymap);
  return { keep: l.keep, review: l.review, reject: l.reject };
}
