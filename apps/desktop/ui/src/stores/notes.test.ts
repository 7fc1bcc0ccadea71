import { describe, expect, it } from 'vitest';
import { notesFor, parseNotes, summary } from './notes';

describe('release notes', () => {
  it.each([
    ['zh-CN', '中文\n<!-- en -->\nEnglish', '中文'],
    ['en', '中文\n<!-- en -->\nEnglish', 'English'],
    ['en', '中文说明\n<!-- en -->\n', '中文说明'],
    ['en', '  only this  ', 'only this'],
  ] as const)('%s shows the right part', (locale, notes, want) => {
    expect(notesFor(locale, notes)).toBe(want);
  });

  it('reads headings, lists, paragraphs, bold and safe images only', () => {
    const blocks = parseNotes(
      [
        '## New **faster** culling',
        'First line',
        'joined line',
        '- one',
        '* two **b**',
        '---',
        '![shot](https://raw.example/a.png)',
        '![local](http://127.0.0.1:8080/a.png)',
        '![evil](http://evil.example/a.png)',
        '![evil2](http://127.0.0.1.evil.example/a.png)',
        '<!-- comment -->',
        '<script>alert(1)</script>',
      ].join('\r\n'),
    );
    expect(blocks).toEqual([
      { kind: 'heading', level: 2, text: [{ text: 'New ', bold: false }, { text: 'faster', bold: true }, { text: ' culling', bold: false }] },
      { kind: 'paragraph', text: [{ text: 'First line joined line', bold: false }] },
      { kind: 'list', items: [[{ text: 'one', bold: false }], [{ text: 'two ', bold: false }, { text: 'b', bold: true }]] },
      { kind: 'image', alt: 'shot', url: 'https://raw.example/a.png' },
      { kind: 'image', alt: 'local', url: 'http://127.0.0.1:8080/a.png' },
      { kind: 'paragraph', text: [{ text: '<script>alert(1)</script>', bold: false }] },
    ]);
    expect(summary(blocks)).toEqual(['New faster culling']);
    expect(summary(parseNotes('- a\n- **b**\n- c\n- d'))).toEqual(['a', 'b', 'c']);
  });
});
