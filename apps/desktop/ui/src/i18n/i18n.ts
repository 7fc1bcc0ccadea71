// The page's texts: two compiled-in tables, English as the fallback, "{{name}}" placeholders
// and "_one" / "_other" plural forms. Values are inserted as plain text; views render them as
// text nodes, never as markup.
import { invoke } from '../bridge/bridge';
import { createStore, useStore } from '../stores/store';
import { readKey, removeKey, writeKey } from '../stores/storage';
import { en } from './en';
import { zhCN } from './zh-CN';

export type Locale = 'zh-CN' | 'en';
export type LangChoice = Locale | 'system';
export type Table = { [key: string]: string | string[] | Table };
export type Vars = Record<string, string | number>;

export const LOCALES: { code: Locale; label: string }[] = [
  { code: 'zh-CN', label: '简体中文' },
  { code: 'en', label: 'English' },
];

const TABLES: Record<Locale, Table> = { en, 'zh-CN': zhCN };

function lookup(table: Table, key: string): string | string[] | undefined {
  let node: string | string[] | Table | undefined = table;
  for (const part of key.split('.')) {
    if (typeof node !== 'object' || node === null || Array.isArray(node)) return undefined;
    node = node[part];
  }
  return typeof node === 'string' || Array.isArray(node) ? node : undefined;
}

const pluralRules = new Map<Locale, Intl.PluralRules>();
function pluralCategory(locale: Locale, count: number): string {
  let rules = pluralRules.get(locale);
  if (!rules) {
    rules = new Intl.PluralRules(locale);
    pluralRules.set(locale, rules);
  }
  return rules.select(count);
}

function find(locale: Locale, key: string, count: number | undefined): string | string[] | undefined {
  const tables = locale === 'en' ? [TABLES.en] : [TABLES[locale], TABLES.en];
  for (const table of tables) {
    const tableLocale = table === TABLES.en ? 'en' : locale;
    if (count !== undefined) {
      const form = lookup(table, `${key}_${pluralCategory(tableLocale, count)}`);
      if (form !== undefined) return form;
    }
    const plain = lookup(table, key);
    if (plain !== undefined) return plain;
    if (count !== undefined) {
      const other = lookup(table, `${key}_other`);
      if (other !== undefined) return other;
    }
  }
  return undefined;
}

export function interpolate(text: string, vars: Vars | undefined): string {
  if (!vars) return text;
  return text.replace(/\{\{\s*(\w+)\s*\}\}/g, (whole, name: string) =>
    name in vars ? String(vars[name]) : whole,
  );
}

export type Translate = (key: string, vars?: Vars, fallback?: string) => string;

export function translate(locale: Locale, key: string, vars?: Vars, fallback?: string): string {
  const count = typeof vars?.count === 'number' ? vars.count : undefined;
  const found = find(locale, key, count);
  if (found === undefined) return fallback ?? key;
  return interpolate(Array.isArray(found) ? found.join(', ') : found, vars);
}

export function translateList(locale: Locale, key: string): string[] {
  const found = find(locale, key, undefined);
  return Array.isArray(found) ? found : found === undefined ? [] : [found];
}

// A sentence with several counts takes each as a phrase of its own plural key ("1 choice",
// "2 choices"), since a sentence's own plural form can follow one count only.
export function countPhrases(tr: Translate, phrases: Record<string, [key: string, n: number]>): Vars {
  return Object.fromEntries(Object.entries(phrases).map(([name, [key, n]]) => [name, tr(key, { count: n })]));
}

// Words joined inside a sentence.
export function joinList(locale: Locale, items: string[]): string {
  return items.join(locale === 'zh-CN' ? '、' : ', ');
}

export function joinReasons(locale: Locale, items: string[]): string {
  return items.join(locale === 'zh-CN' ? '；' : '; ');
}

// --- the language choice -------------------------------------------------------------

const LANG_KEY = 'zl.lang';

export function storedChoice(): LangChoice {
  const v = readKey(LANG_KEY);
  return v === 'zh-CN' || v === 'en' ? v : 'system';
}

export function systemLocale(): Locale {
  const nav = typeof navigator === 'undefined' ? undefined : navigator;
  const first = nav?.languages?.[0] ?? nav?.language ?? 'en';
  return first.toLowerCase().startsWith('zh') ? 'zh-CN' : 'en';
}

export function resolveChoice(choice: LangChoice): Locale {
  return choice === 'system' ? systemLocale() : choice;
}

export const langStore = createStore<{ choice: LangChoice; locale: Locale }>({ choice: 'system', locale: 'en' });

export function locale(): Locale {
  return langStore.get().locale;
}

export function t(key: string, vars?: Vars, fallback?: string): string {
  return translate(locale(), key, vars, fallback);
}

function applyLocale(next: Locale, choice: LangChoice): void {
  document.documentElement.lang = next;
  // The native menu follows the page's language, and the loopback host's own pages the
  // user's choice; a failure leaves the old menu.
  invoke('set_locale', { locale: next, choice }).catch(() => {});
}

export function initLanguage(): Locale {
  const choice = storedChoice();
  const next = resolveChoice(choice);
  langStore.set({ choice, locale: next });
  applyLocale(next, choice);
  return next;
}

export function setLanguage(choice: LangChoice): void {
  if (choice === 'system') removeKey(LANG_KEY);
  else writeKey(LANG_KEY, choice);
  const next = resolveChoice(choice);
  langStore.set({ choice, locale: next });
  applyLocale(next, choice);
}

export function useT(): { t: Translate; locale: Locale; list: (key: string) => string[] } {
  const { locale: current } = useStore(langStore);
  return {
    t: (key, vars, fallback) => translate(current, key, vars, fallback),
    locale: current,
    list: (key) => translateList(current, key),
  };
}
