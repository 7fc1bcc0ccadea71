import { beforeEach, describe, expect, it, vi } from 'vitest';
import { countPhrases, resolveChoice, setLanguage, storedChoice, translate, translateList, langStore } from './i18n';

beforeEach(() => localStorage.clear());

describe('lookup', () => {
  it('chooses the plural form by count', () => {
    expect(translate('en', 'home.photos', { count: 1 })).toBe('1 photo');
    expect(translate('en', 'home.photos', { count: 2 })).toBe('2 photos');
    expect(translate('zh-CN', 'home.photos', { count: 1 })).toBe('1 张');
    expect(translate('zh-CN', 'cull.readyUnit', { count: 1 })).toBe('张照片待分析');
    expect(translate('zh-CN', 'bin.daysLeft', { count: 3, n: 3 })).toBe('还剩 3 天');
    expect(translate('en', 'bin.daysLeft', { count: 1, n: 1 })).toBe('1 day left');
  });

  // Texts whose count can be one, as the views call them.
  it.each<[string, Record<string, number>, string, string]>([
    ['organize.putBackDone', { count: 1 }, 'Put back 1 photo', 'Put back 2 photos'],
    ['organize.exportNasDesc', { count: 1 }, 'Upload the 1 kept photo to a folder on a NAS', 'Upload the 2 kept photos to a folder on a NAS'],
    ['organize.warnAll', { count: 1 }, '1 of these is only the system’s suggestion; you haven’t confirmed it yourself.', '2 of these are only the system’s suggestion; you haven’t confirmed them yourself.'],
    ['cull.personCount', { count: 1 }, '1 photo', '2 photos'],
    ['cull.readyUnit', { count: 1 }, 'photo to analyze', 'photos to analyze'],
    ['styles.confirmDeleteUsed', { count: 1 }, '1 project currently uses this style; after deleting it falls back to the default style: {{names}}.', '2 projects currently use this style; after deleting they fall back to the default style: {{names}}.'],
    ['settings.exportTasteSkipped', { count: 1 }, '1 labelled photo was not in the cache and was skipped.', '2 labelled photos were not in the cache and were skipped.'],
    ['settings.learnedFrom', { count: 1, k: 1 }, 'Learned from 1 manual choice (1 kept)', 'Learned from 2 manual choices (1 kept)'],
    ['settings.learnResetDesc', { count: 1 }, 'Learned from 1 choice', 'Learned from 2 choices'],
    ['settings.refsLearned', { count: 1 }, 'Learned from 1 reference photo', 'Learned from 2 reference photos'],
  ])('%s agrees with a count of one and of two', (key, one, want1, want2) => {
    expect(translate('en', key, one)).toBe(want1);
    expect(translate('en', key, { ...one, ...('count' in one ? { count: 2 } : {}) })).toBe(want2);
  });

  // Sentences with two or three counts, each said with its own plural key, in both languages.
  const learned = (n: number) => ({ labels: ['styles.choices', n], refs: ['styles.refPhotos', n] }) as const;
  const taste = (n: number, styles: string) => ({ styles: [styles, n], examples: ['settings.tasteLabels', n], refs: ['styles.refPhotos', n] }) as const;
  it.each<[string, (n: number) => Record<string, readonly [string, number]>, Record<0 | 1 | 2 | 'many', [string, string]>]>([
    ['styles.stats', (n) => ({ labels: ['styles.manualChoices', n], refs: ['styles.refPhotos', n] }), {
      0: ['0 manual choices · 0 reference photos', '0 次手动选择 · 0 张参考照片'],
      1: ['1 manual choice · 1 reference photo', '1 次手动选择 · 1 张参考照片'],
      2: ['2 manual choices · 2 reference photos', '2 次手动选择 · 2 张参考照片'],
      many: ['1250 manual choices · 1250 reference photos', '1250 次手动选择 · 1250 张参考照片'],
    }],
    ['styles.confirmResetBody', learned, {
      0: ['The 0 choices and 0 reference photos it learned from are erased for good; the style itself and the projects using it stay.', '它学过的 0 次选择和 0 张参考照片会被永久清除；风格本身和使用它的项目都会保留。'],
      1: ['The 1 choice and 1 reference photo it learned from are erased for good; the style itself and the projects using it stay.', '它学过的 1 次选择和 1 张参考照片会被永久清除；风格本身和使用它的项目都会保留。'],
      2: ['The 2 choices and 2 reference photos it learned from are erased for good; the style itself and the projects using it stay.', '它学过的 2 次选择和 2 张参考照片会被永久清除；风格本身和使用它的项目都会保留。'],
      many: ['The 1250 choices and 1250 reference photos it learned from are erased for good; the style itself and the projects using it stay.', '它学过的 1250 次选择和 1250 张参考照片会被永久清除；风格本身和使用它的项目都会保留。'],
    }],
    ['styles.confirmDeleteBody', learned, {
      0: ['The 0 choices and 0 reference photos it learned from are erased for good.', '它学过的 0 次选择和 0 张参考照片会被永久清除。'],
      1: ['The 1 choice and 1 reference photo it learned from are erased for good.', '它学过的 1 次选择和 1 张参考照片会被永久清除。'],
      2: ['The 2 choices and 2 reference photos it learned from are erased for good.', '它学过的 2 次选择和 2 张参考照片会被永久清除。'],
      many: ['The 1250 choices and 1250 reference photos it learned from are erased for good.', '它学过的 1250 次选择和 1250 张参考照片会被永久清除。'],
    }],
    ['settings.learnResetBody', learned, {
      0: ['The 0 choices and 0 reference photos the default style learned from are erased for good. To keep a copy, export it under Backup first.', '默认风格学过的 0 次选择和 0 张参考照片会被永久清除。想留一份的话，先在“备份”里导出。'],
      1: ['The 1 choice and 1 reference photo the default style learned from are erased for good. To keep a copy, export it under Backup first.', '默认风格学过的 1 次选择和 1 张参考照片会被永久清除。想留一份的话，先在“备份”里导出。'],
      2: ['The 2 choices and 2 reference photos the default style learned from are erased for good. To keep a copy, export it under Backup first.', '默认风格学过的 2 次选择和 2 张参考照片会被永久清除。想留一份的话，先在“备份”里导出。'],
      many: ['The 1250 choices and 1250 reference photos the default style learned from are erased for good. To keep a copy, export it under Backup first.', '默认风格学过的 1250 次选择和 1250 张参考照片会被永久清除。想留一份的话，先在“备份”里导出。'],
    }],
    ['settings.exportTasteDone', (n) => taste(n, 'settings.tasteStyles'), {
      0: ['Exported 0 styles, 0 labels and 0 reference photos.', '已导出 0 个风格、0 个标记和 0 张参考照片。'],
      1: ['Exported 1 style, 1 label and 1 reference photo.', '已导出 1 个风格、1 个标记和 1 张参考照片。'],
      2: ['Exported 2 styles, 2 labels and 2 reference photos.', '已导出 2 个风格、2 个标记和 2 张参考照片。'],
      many: ['Exported 1250 styles, 1250 labels and 1250 reference photos.', '已导出 1250 个风格、1250 个标记和 1250 张参考照片。'],
    }],
    ['settings.importTasteDone', (n) => taste(n, 'settings.tasteNewStyles'), {
      0: ['Imported: 0 new styles, 0 labels and 0 reference photos; the taste was retrained on them.', '已导入：0 个新风格、0 个标记和 0 张参考照片；口味已用它们重新训练。'],
      1: ['Imported: 1 new style, 1 label and 1 reference photo; the taste was retrained on them.', '已导入：1 个新风格、1 个标记和 1 张参考照片；口味已用它们重新训练。'],
      2: ['Imported: 2 new styles, 2 labels and 2 reference photos; the taste was retrained on them.', '已导入：2 个新风格、2 个标记和 2 张参考照片；口味已用它们重新训练。'],
      many: ['Imported: 1250 new styles, 1250 labels and 1250 reference photos; the taste was retrained on them.', '已导入：1250 个新风格、1250 个标记和 1250 张参考照片；口味已用它们重新训练。'],
    }],
    ['organize.marksWritten', (n) => ({ sidecars: ['organize.marksXmpFiles', n], embedded: ['organize.marksJpegs', n] }), {
      0: ['Wrote 0 .xmp files and 0 JPEGs', '已写入 0 个 .xmp 文件和 0 张 JPEG'],
      1: ['Wrote 1 .xmp file and 1 JPEG', '已写入 1 个 .xmp 文件和 1 张 JPEG'],
      2: ['Wrote 2 .xmp files and 2 JPEGs', '已写入 2 个 .xmp 文件和 2 张 JPEG'],
      many: ['Wrote 1250 .xmp files and 1250 JPEGs', '已写入 1250 个 .xmp 文件和 1250 张 JPEG'],
    }],
  ])('%s says each count as its sentence does, in the singular for one', (key, phrases, want) => {
    for (const [n, [en, zh]] of [[0, want[0]], [1, want[1]], [2, want[2]], [1250, want.many]] as const) {
      for (const [loc, text] of [['en', en], ['zh-CN', zh]] as const) {
        const tr = (k: string, v?: Record<string, string | number>) => translate(loc, k, v);
        expect(translate(loc, key, countPhrases(tr, phrases(n) as Record<string, [string, number]>))).toBe(text);
      }
    }
  });

  it('falls back to English, then to the key or the caller default', () => {
    expect(translate('zh-CN', 'no.such', undefined)).toBe('no.such');
    expect(translate('zh-CN', 'cull.stage.upload', undefined, 'upload')).toBe('upload');
  });

  it('inserts values as they are', () => {
    const text = translate('en', 'bin.confirmBody', { name: '<b>x</b>', days: 7 });
    expect(text).toContain('“<b>x</b>”');
    expect(text).toContain('7 days');
  });

  it('returns list keys as lists', () => {
    expect(translateList('en', 'cull.steps')).toHaveLength(3);
    expect(translateList('zh-CN', 'styles.newExamples')[0]).toBe('婚礼');
  });
});

describe('language choice', () => {
  it('counts only the two codes and resolves the system language', () => {
    localStorage.setItem('zl.lang', 'fr');
    expect(storedChoice()).toBe('system');
    const spy = vi.spyOn(navigator, 'languages', 'get').mockReturnValue(['zh-TW', 'en']);
    expect(resolveChoice('system')).toBe('zh-CN');
    spy.mockReturnValue(['de-DE']);
    expect(resolveChoice('system')).toBe('en');
    spy.mockRestore();
  });

  it('stores a choice, removes it for System and sets the page language', () => {
    setLanguage('zh-CN');
    expect(localStorage.getItem('zl.lang')).toBe('zh-CN');
    expect(document.documentElement.lang).toBe('zh-CN');
    expect(langStore.get().locale).toBe('zh-CN');
    setLanguage('system');
    expect(localStorage.getItem('zl.lang')).toBeNull();
  });
});
