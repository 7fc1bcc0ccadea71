import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { en } from './en';
import { zhCN } from './zh-CN';
import type { Table } from './i18n';

function leaves(table: Table, prefix = ''): Map<string, string | string[]> {
  const out = new Map<string, string | string[]>();
  for (const [k, v] of Object.entries(table)) {
    const key = prefix ? `${prefix}.${k}` : k;
    if (typeof v === 'string' || Array.isArray(v)) out.set(key, v);
    else for (const [kk, vv] of leaves(v, key)) out.set(kk, vv);
  }
  return out;
}

const base = (key: string) => key.replace(/_(one|other)$/, '');
const placeholders = (v: string | string[]) =>
  [...new Set([...(Array.isArray(v) ? v.join(' ') : v).matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]))].sort();

const enLeaves = leaves(en);
const zhLeaves = leaves(zhCN);
const enKeys = new Set([...enLeaves.keys()].map(base));
const zhKeys = new Set([...zhLeaves.keys()].map(base));

// The keys the views use, by group.
const GROUP_SIZES: Record<string, number> = {
  brand: 3, nav: 13, state: 5, stars: 5, cull: 161, file: 22, single: 4, search: 9, models: 59,
  drop: 2, link: 44, crash: 4, errors: 14, searchset: 5, kind: 14, meter: 10, styles: 67, cmp: 17,
  inspector: 30, tag: 10, viewer: 18, reason: 24, picker: 21, settings: 311, nav2: 5, home: 13,
  more: 2, bin: 15, mark: 6, keys: 7, organize: 67, pset: 23,
  // the projects home's folder and banner texts
  homeState: 4,
  // a slow share's wait
  shareWait: 6,
};

// Chinese keeps its one plural form as "_other" for these; the others use the plain key.
const ZH_OTHER = ['cull.photoCount', 'cull.newPhotos', 'cull.queued', 'styles.count', 'styles.usedBy', 'home.photos', 'home.folders'];

describe('translation tables', () => {
  it('have the same keys in both languages', () => {
    expect([...zhKeys].filter((k) => !enKeys.has(k))).toEqual([]);
    expect([...enKeys].filter((k) => !zhKeys.has(k))).toEqual([]);
  });

  it('have every group with its number of keys', () => {
    const sizes: Record<string, number> = {};
    for (const k of enKeys) sizes[k.split('.')[0]!] = (sizes[k.split('.')[0]!] ?? 0) + 1;
    expect(sizes).toEqual(GROUP_SIZES);
    expect(enKeys.size).toBe(1020);
  });

  it('give English both plural forms and Chinese exactly one', () => {
    const plural = [...enLeaves.keys()].filter((k) => k.endsWith('_one')).map(base);
    expect(plural).toHaveLength(49);
    for (const key of plural) {
      expect(enLeaves.has(`${key}_other`), key).toBe(true);
      expect(enLeaves.has(key), key).toBe(false);
      const zhForm = ZH_OTHER.includes(key) ? `${key}_other` : key;
      expect(zhLeaves.has(zhForm), key).toBe(true);
      expect([`${key}_one`, `${key}_other`, key].filter((k) => zhLeaves.has(k)), key).toHaveLength(1);
    }
  });

  it('use the same placeholders in both languages', () => {
    const mismatched: string[] = [];
    for (const key of enKeys) {
      const enForms = [...enLeaves.entries()].filter(([k]) => base(k) === key).map(([, v]) => placeholders(v));
      const zhForm = [...zhLeaves.entries()].filter(([k]) => base(k) === key).map(([, v]) => placeholders(v))[0]!;
      const union = [...new Set(enForms.flat())].sort();
      if (JSON.stringify(union) !== JSON.stringify(zhForm)) mismatched.push(key);
    }
    expect(mismatched).toEqual([]);
  });

  // A key that a view names and no table has shows as the key itself ("drop.close" on a
  // button), which neither the type check nor the other checks here see.
  it('have every key that the page names in its sources', () => {
    const src = join(__dirname, '..');
    const files = (readdirSync(src, { recursive: true }) as string[]).filter(
      (f) => /\.tsx?$/.test(f) && !/\.test\.tsx?$/.test(f),
    );
    const named = new Set<string>();
    for (const f of files) {
      for (const m of readFileSync(join(src, f), 'utf8').matchAll(/\b(?:t|list)\(\s*'([a-zA-Z0-9_]+\.[a-zA-Z0-9_.]+)'/g)) named.add(m[1]!);
    }
    expect(named.size).toBeGreaterThan(500);
    expect([...named].filter((k) => !enKeys.has(base(k))).sort()).toEqual([]);
  });

  it('return lists for the two list keys only', () => {
    const lists = [...enLeaves.entries()].filter(([, v]) => Array.isArray(v)).map(([k]) => k);
    expect(lists.sort()).toEqual(['cull.steps', 'styles.newExamples']);
    expect(Array.isArray(zhLeaves.get('cull.steps'))).toBe(true);
  });
});
