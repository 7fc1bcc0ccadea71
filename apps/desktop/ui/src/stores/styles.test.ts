import { beforeEach, describe, expect, it, vi } from 'vitest';
import { backend } from '../test/fakeBridge';

vi.mock('../bridge/bridge', async () => (await import('../test/fakeBridge')).bridgeMock);

const S = await import('./styles');
const { translate } = await import('../i18n/i18n');
const { orderStyles, usage } = await import('../pages/styles/StylesPage');

const info = (o: Partial<import('./styles').PrefsInfo> = {}) => ({ labels: 0, keeps: 0, refs: 0, active: false, strength: 0, max_strength: 0.3, ...o });
const def = { id: 'default', name: '', is_default: true, info: info() };
const street = { id: 's1700000000000', name: 'Street', is_default: false, info: info() };

beforeEach(() => {
  backend.reset();
  S.stylesStore.set([]);
  S.styleRevision.set(0);
});

describe('learning meter', () => {
  it.each([
    ['nothing yet', info(), 'meter.needBoth', { keep: 3, reject: 3, min: 3 }],
    ['only kept ones', info({ labels: 4, keeps: 4 }), 'meter.needReject', { reject: 3, min: 3 }],
    ['reference photos count as kept', info({ refs: 6, rejects: 0 }), 'meter.needReject', { reject: 3, min: 3 }],
    ['only rejected ones', info({ labels: 3, keeps: 0 }), 'meter.needKeep', { keep: 3, min: 3 }],
    ['enough of both', info({ labels: 6, keeps: 3 }), 'meter.pending', {}],
    ['in use', info({ labels: 40, keeps: 20, active: true, strength: 0.123, max_strength: 0.3 }), 'meter.active', { pct: 12, max: 30 }],
  ])('%s', (_what, i, key, vars) => {
    expect(S.meterOf(i).status).toEqual({ key, vars });
    // Only a taste with both classes filled can move a score (and be worth a re-rank).
    expect(S.tasteUsable(i)).toBe(key === 'meter.pending' || key === 'meter.active');
  });

  it('is full from the last training and then names nothing to reach', () => {
    const m = S.meterOf(info({ trained: 100, full_at: 81, labels: 2, active: true, strength: 0.3 }));
    expect(m.fill).toBe(1);
    expect(m.toFull).toBeNull();
    expect(m.marks.map((k) => [k.at, k.lit])).toEqual([[6, true], [29, true], [81, true]]);
    expect(S.meterOf(info({ labels: 30, keeps: 10, active: true })).toFull).toBe(51);
  });
});

describe('style store', () => {
  it('answers the id of the style the create call added, and null when the call fails', async () => {
    S.stylesStore.set([def]);
    backend.on('style_create', () => [def, street]);
    expect(await S.createStyle('Street')).toBe(street.id);
    backend.on('style_create', () => {
      throw 'EIO';
    });
    expect(await S.createStyle('Other')).toBeNull();
    expect(S.stylesStore.get()).toEqual([def, street]);
  });

  it('raises the revision for delete, default, clear and learning, not for rename or failures', async () => {
    backend.on('style_rename', () => [def, street]).on('style_delete', () => [def]).on('style_set_default', () => [def]);
    backend.on('prefs_reset', () => info()).on('styles_list', () => [def]);
    await S.renameStyle(street.id, 'Streets');
    expect(S.styleRevision.get()).toBe(0);
    await S.deleteStyle(street.id);
    await S.makeDefault('default');
    await S.clearStyle('default');
    expect(S.styleRevision.get()).toBe(3);
    backend.on('style_delete', () => {
      throw 'nope';
    });
    await S.deleteStyle('x');
    expect(S.styleRevision.get()).toBe(3);
  });

  it('learns with progress, for the default style without a style argument, and always stops listening', async () => {
    const shares: number[] = [];
    backend.on('styles_list', () => [def]).on('learn_from_folder', () => {
      backend.emit('reference-progress', { done: 2, total: 8 });
      backend.emit('reference-progress', { done: 0, total: 0 });
      return info({ refs: 8 });
    });
    expect(await S.learnFromFolder('/refs', undefined, (s) => shares.push(s))).toBe(null);
    expect(shares).toEqual([0.25, 1]);
    expect(backend.calls.find((c) => c.cmd === 'learn_from_folder')!.args).toEqual({ dir: '/refs', compute: 'auto', quality: 'fast' });
    expect(S.styleRevision.get()).toBe(1);
    backend.on('learn_from_folder', () => {
      throw 'load CLIP model: m.onnx: refused';
    });
    expect(await S.learnFromFolder('/refs', 's1', () => {})).toBe('load CLIP model: m.onnx: refused');
    expect(backend.listeners.get('reference-progress')?.size ?? 0).toBe(0);
  });

  // Each failure text the learning can answer, as the back end, the command frame and the
  // bridge write it, with the sentence the page says and whether the raw text is kept apart.
  const refused =
    '/home/u/.local/share/com.zephlin.app/models/clip_vit_b32_vision_fp16.onnx: refused: it does not match the SHA-256 checksum the model list gives for clip_vit_b32_vision_fp16.onnx, so it is damaged or another file; remove it and download its pack again';
  it.each([
    ['no photos in that folder', 'styles.failed', false],
    ['at least 6 readable photos are needed to learn from a folder', 'styles.failed', false],
    ['cancelled', 'styles.failedCancelled', false],
    ['Zephlin is not running', 'styles.failedLink', false],
    ['clip_vit_b32_vision_int8.onnx: not downloaded', 'styles.failedNoModel', false],
    ['/media/nas: too many calls are waiting on this volume; try again once it answers', 'styles.failedBusy', false],
    [`load CLIP model: ${refused}`, 'styles.failedModelDamaged', true],
    [`read aesthetic head: ${refused.replaceAll('clip_vit_b32_vision_fp16.onnx', 'aesthetic_head_b32.json')}`, 'styles.failedModelDamaged', true],
    ['load CLIP model: m.onnx: refused: its tensors keep their data in another file', 'styles.failedModel', true],
    ['load CLIP model: loading panicked', 'styles.failedModel', true],
    ['read aesthetic head: aesthetic_head_b32.json: No such file or directory', 'styles.failedModel', true],
    ['invalid args `dir` for command `learn_from_folder`: a path cannot hold a NUL byte', 'styles.failedPath', true],
    ['task 7 panicked with message "std::bad_alloc"', 'styles.failedOther', true],
    ['cannot start a background task: Resource temporarily unavailable', 'styles.failedOther', true],
    ['', 'styles.failedOther', false],
  ])('says %j as %s', (error, key, detailed) => {
    expect(S.learnFailureOf(error)).toEqual({ key, detail: detailed ? error : null });
    // Each sentence is the page's own in both languages, with no English left in the Chinese one.
    const en = translate('en', key);
    const zh = translate('zh-CN', key);
    expect(en).not.toBe(key);
    expect(zh).not.toBe(key);
    expect(zh).not.toMatch(/[A-Za-z]/);
    expect(S.learnFailure((k) => translate('zh-CN', k), error)).toEqual({ text: zh, detail: detailed ? error : null });
  });

  // A folder that cannot be read (the listing's "unlisted:" reason ":" folder) is named with
  // why, as the workspace says it, and needs no raw detail beside it.
  it.each([
    ['unlisted:denied:/media/card/DCIM', 'en', 'Nothing was learned: Zephlin can’t read the folder /media/card/DCIM: permission denied.'],
    ['unlisted:not_connected:/mnt/nas/精选', 'zh-CN', '没有学成：泽林读不了文件夹 /mnt/nas/精选：共享没有连接。'],
    ['unlisted:io:/media/card/DCIM', 'zh-CN', '没有学成：泽林读不了文件夹 /media/card/DCIM：输入/输出错误。'],
    ['unlisted:Stale file handle (os error 116):/mnt/nfs/picks', 'en', 'Nothing was learned: Zephlin can’t read the folder /mnt/nfs/picks: Stale file handle (os error 116).'],
  ] as const)('says %j in %s with the folder and why', (error, locale, text) => {
    expect(S.learnFailure((k, v) => translate(locale, k, v), error)).toEqual({ text, detail: null });
  });
});

describe('style order', () => {
  const a = { ...street, id: 's2', name: 'Alpha' };
  const b = { ...street, id: 's3', name: 'beta' };
  const c = { ...street, id: 's1', name: '   ' };
  const p = (name: string, style?: string, trashed?: number) => ({ id: name, name, folders: [], overrides: {}, keepRatio: 0.3, count: 0, updated: 0, style, trashed });

  it('puts the default first, then by name, recency or use, unused ones by name', () => {
    const used = usage([def, a, b, c], [p('x', 's3'), p('y'), p('z', 's2', 1)]);
    expect(used.get('default')).toEqual(['y']);
    expect(used.get('s2')).toBeUndefined();
    const ids = (sort: 'name' | 'recent' | 'usage') => orderStyles([c, b, a, def], sort, used, 'Default style', 'en').map((s) => s.id);
    expect(ids('name')).toEqual(['default', 's2', 's3', 's1']);
    expect(ids('recent')).toEqual(['default', 's3', 's2', 's1']);
    expect(ids('usage')).toEqual(['default', 's3', 's2', 's1']);
    expect(S.displayName(c, 'Default style')).toBe('Default style');
  });
});
