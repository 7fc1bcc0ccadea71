import { describe, expect, it } from 'vitest';
import { translate, type Locale } from '../../../i18n/i18n';
import type { UndoRecord } from '../keys/undo';
import { historyText } from './history';

const tr = (locale: Locale) => (key: string, vars?: Record<string, string | number>) => translate(locale, key, vars);
const names: Record<string, string> = { '/s/coins.png': 'coins.png', '/s/text.jpg': 'text.jpg' };
const nameOf = (p: string) => names[p];

describe('what an undo or redo says', () => {
  const mark = { kind: 'mark', items: [{ path: '/s/coins.png', next: 'keep' }, { path: '/s/text.jpg', prev: 'review', next: 'reject' }] };
  it.each([
    ['en', 'undo', mark, ['/s/coins.png', '/s/text.jpg'], 'Undone out of view: coins.png → no mark · text.jpg → Maybe'],
    ['zh-CN', 'redo', mark, ['/s/text.jpg'], '已重做（不在视野内）：text.jpg → 淘汰'],
    ['en', 'undo', { kind: 'stars', items: [{ path: '/s/coins.png', prev: 3, next: 5 }] }, ['/s/coins.png'], 'Undone out of view: coins.png → 3 stars'],
    ['en', 'redo', { kind: 'rotate', path: '/s/a/IMG_1.jpg', dir: 1 }, ['/s/a/IMG_1.jpg'], 'Redone out of view: IMG_1.jpg'],
    [
      'en',
      'undo',
      { kind: 'mark', items: ['a', 'b', 'c', 'd', 'e'].map((n) => ({ path: `/s/${n}.jpg`, prev: 'keep' })) },
      ['a', 'b', 'c', 'd', 'e'].map((n) => `/s/${n}.jpg`),
      'Undone out of view: a.jpg → Keep · b.jpg → Keep · c.jpg → Keep · 2 more',
    ],
    ['en', 'undo', { kind: 'trash', count: 1, bins: [] }, [], 'Undo does not bring back the photo moved to the Trash, and nothing else was undone. To get it back, open the Trash, right-click it and choose Put Back.'],
    ['zh-CN', 'undo', { kind: 'trash', count: 4, bins: [] }, [], '撤销不会找回移到废纸篓的 4 张照片，其他内容也没有撤销。想找回的话，打开废纸篓，右键点照片，选“放回原处”。'],
    [
      'en',
      'undo',
      { kind: 'trash', count: 2, bins: ['Studio/.Zephlin Recycle Bin/2026-12-17'] },
      [],
      'Undo does not bring back the 2 photos moved to the recycle folder inside the share (Studio/.Zephlin Recycle Bin/2026-12-17), and nothing else was undone. Put them back from there by hand.',
    ],
  ] as [Locale, 'undo' | 'redo', UndoRecord, string[], string][])('%s %s %j', (locale, way, record, unseen, text) => {
    expect(historyText(tr(locale), way, record, unseen, nameOf)).toBe(text);
  });
});
