// The strip under the photos that teaches the keys of the layout in use.
import { Fragment } from 'react';
import { useT } from '../../../i18n/i18n';
import { settingsStore } from '../../../stores/settings';
import { useStore } from '../../../stores/store';
import type { Layout } from '../../../stores/storage';
import { labels, MOD } from '../keys/keymap';
import '../../../styles/inspector.css';

export function keyBarPairs(layout: Layout, keys: ReturnType<typeof labels>, space: string): [string, string][] {
  if (layout === 'compare') {
    return [
      ['', 'cull.keybar.hover'],
      [keys.keep, 'cull.keybar.keep'],
      [keys.reject, 'cull.keybar.reject'],
      ['↑↓', 'cull.keybar.rival'],
      ['← →', 'cull.keybar.group'],
      [`${MOD}+Z`, 'cull.keybar.undo'],
      ['?', 'cull.keybar.help'],
    ];
  }
  return [
    [keys.keep, 'cull.keybar.keep'],
    [keys.review, 'cull.keybar.review'],
    [keys.reject, 'cull.keybar.reject'],
    ['1–5', 'cull.keybar.stars'],
    ...(layout === 'single' ? [['← →', 'cull.keybar.move'] as [string, string]] : []),
    [space, 'cull.keybar.zoom'],
    [`${MOD}+Z`, 'cull.keybar.undo'],
    ['?', 'cull.keybar.help'],
  ];
}

export function KeyBar({ layout }: { layout: Layout }) {
  const { t } = useT();
  const settings = useStore(settingsStore);
  if (!settings.keyHints) return null;
  const pairs = keyBarPairs(layout, labels(settings.keymap), t('inspector.space'));
  return (
    <div className="key-bar" data-testid="key-bar">
      {pairs.map(([key, text], i) => (
        <Fragment key={text}>
          {i > 0 && <span className="key-bar-dot">·</span>}
          {key && <kbd>{key}</kbd>}
          <span>{t(text)}</span>
        </Fragment>
      ))}
    </div>
  );
}
