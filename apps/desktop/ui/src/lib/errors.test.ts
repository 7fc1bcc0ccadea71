import { describe, expect, it } from 'vitest';
import { translate, type Locale } from '../i18n/i18n';
import { errorClass, errorClause, errorDetail, errorMessageIn, parseSpace, parseUnlisted, spaceMessageOr } from './errors';
import { formatBytes, formatSpeed } from './format';

describe('error classes', () => {
  it.each([
    ['space:models:10:2', 'space'],
    ['verify:model.onnx digest', 'verify'],
    ['net:connection refused', 'net'],
    ['auth:bad key', 'auth'],
    ['denied:/x: Permission denied', 'denied'],
    ['unlisted:denied:/x', 'unlisted'],
    ['cancelled', 'cancelled'],
    ['the download was cancelled', 'cancelled'],
    ['cancelled by user', 'other'],
    ['network: down', 'other'],
    ['boom', 'other'],
  ])('%s is %s', (text, cls) => {
    expect(errorClass(text)).toBe(cls);
  });

  it('parses a space text and formats both sizes', () => {
    expect(parseSpace('space:models:1000:200')).toEqual({ need: 1000, free: 200, context: 'models' });
    expect(errorMessageIn('en', 'space:models:1000:200')).toBe(
      'Not enough disk space: 1 kB is needed and only 1 kB is free. Make some room and try again.',
    );
    expect(errorDetail('space:models:1000:200')).toBe('models');
    expect(errorMessageIn('en', 'space:models')).toBe('Not enough disk space. Make some room and try again.');
    expect(parseSpace('space:x:99999999999999999999:1')).toBeNull();
  });

  it.each<[Locale, string, string]>([
    ['en', 'space:/photos/Shoot 1: 2500:100', 'Not enough disk space in /photos/Shoot 1: 3 kB is needed and only 1 kB is free. Make some room and try again.'],
    ['zh-CN', 'space:/photos/Shoot 1: 2500:100', '/photos/Shoot 1 所在的磁盘空间不够：还需要 3 kB，现在只有 1 kB 可用。先腾出点空间再试。'],
    ['en', 'space:2500:100', 'Not enough disk space: 3 kB is needed and only 1 kB is free. Make some room and try again.'],
  ])('in %s, names the folder of a space text that gives one: %s', (locale, text, message) => {
    expect(errorMessageIn(locale, text)).toBe(message);
    expect(spaceMessageOr((k, v) => translate(locale, k, v), locale, text)).toBe(message);
    expect(spaceMessageOr((k, v) => translate(locale, k, v), locale, 'net:refused')).toBe('net:refused');
  });

  it('gives each class its message and detail', () => {
    expect(errorMessageIn('en', 'the download was cancelled')).toBe('');
    expect(errorDetail('the download was cancelled')).toBe('');
    expect(errorMessageIn('en', 'boom')).toBe('boom');
    expect(errorDetail('boom')).toBe('boom');
    expect(errorMessageIn('en', 'net:refused')).toMatch(/^The download address can't be reached/);
    expect(errorDetail('net: refused')).toBe('refused');
    expect(errorMessageIn('zh-CN', 'net:refused')).toMatch(/^连不上下载地址/);
  });
});

describe('a folder that could not be read', () => {
  it.each<[Locale, string, string]>([
    ['en', 'unlisted:denied:/photos/Shoot: 1', 'Can’t read the folder /photos/Shoot: 1: permission denied. Its photos are left out until it can be read.'],
    ['zh-CN', 'unlisted:denied:/photos/Shoot: 1', '读不了文件夹 /photos/Shoot: 1：没有权限。能读取之前，里面的照片不算在内。'],
    ['en', 'unlisted:io:/mnt/nas/a', 'Can’t read the folder /mnt/nas/a: input/output error. Its photos are left out until it can be read.'],
    ['zh-CN', 'unlisted:not_connected:/mnt/nas/a', '读不了文件夹 /mnt/nas/a：共享没有连接。能读取之前，里面的照片不算在内。'],
    ['en', 'unlisted:unsupported:/mnt/f', 'Can’t read the folder /mnt/f: the share cannot list it. Its photos are left out until it can be read.'],
    ['zh-CN', 'unlisted:Stale file handle:/mnt/f', '读不了文件夹 /mnt/f：Stale file handle。能读取之前，里面的照片不算在内。'],
  ])('in %s, %s names the folder and why', (locale, text, message) => {
    expect(errorMessageIn(locale, text)).toBe(message);
  });

  it('keeps a folder with colons whole', () => {
    expect(parseUnlisted('unlisted:io:/a:b/c')).toEqual({ reason: 'io', path: '/a:b/c' });
    expect(errorDetail('unlisted:io:/a:b/c')).toBe('/a:b/c');
    expect(parseUnlisted('unlisted:io')).toBeNull();
  });
});

describe('an error inside a sentence', () => {
  it.each<[Locale, string, string]>([
    ['en', 'space:1000:10', 'Make some room and try again). What you did'],
    ['zh-CN', 'space:1000:10', '再试）。'],
    ['en', 'denied:/home/x', 'permissions). What you did'],
    ['en', 'disk on fire', '(disk on fire). What you did'],
  ])('%s %s: the save line has one full stop after the bracket', (locale, error, part) => {
    const tr = (k: string, v?: Record<string, string | number>) => translate(locale, k, v);
    const line = translate(locale, 'cull.saveFailed', { error: errorClause(tr, locale, error) });
    expect(line).toContain(part);
    expect(line).not.toMatch(/[.。][)）]/u);
  });
});

describe('formatBytes', () => {
  it.each([
    [1, '1 kB'],
    [0, '0 kB'],
    [-5, '0 kB'],
    [15_000_000, '15 MB'],
    [1_500_000, '1.5 MB'],
    [2_345_000_000, '2.3 GB'],
    [999_999, '1,000 kB'],
  ])('%i bytes shows %s', (n, want) => {
    expect(formatBytes('en', n)).toBe(want);
  });

  it('adds per second for speeds', () => {
    expect(formatSpeed('en', 2_000_000)).toBe('2 MB/s');
  });
});
