// Release notes: the Chinese and English parts of the feed's text, read into plain blocks.
// Nothing of the text is ever passed on as markup.
import type { Locale } from '../i18n/i18n';

export type Inline = { text: string; bold: boolean };
export type Block =
  | { kind: 'heading'; level: number; text: Inline[] }
  | { kind: 'paragraph'; text: Inline[] }
  | { kind: 'list'; items: Inline[][] }
  | { kind: 'image'; alt: string; url: string };

const MARKER = '<!-- en -->';

export function notesFor(locale: Locale, notes: string): string {
  const at = notes.indexOf(MARKER);
  if (at < 0) return notes.trim();
  const zh = notes.slice(0, at).trim();
  const en = notes.slice(at + MARKER.length).trim();
  if (locale === 'zh-CN') return zh;
  return en || zh;
}

export function inline(text: string): Inline[] {
  const parts = text.split('**');
  // An odd "**" without its pair stays as it is.
  if (parts.length % 2 === 0) {
    const last = parts.pop()!;
    parts[parts.length - 1] += `**${last}`;
  }
  return parts.map((p, i) => ({ text: p, bold: i % 2 === 1 })).filter((r) => r.text !== '');
}

export function safeImageUrl(url: string): boolean {
  return url.startsWith('https://') || /^http:\/\/(127\.0\.0\.1|localhost|\[::1\])[:/]/.test(url);
}

export function parseNotes(text: string): Block[] {
  const blocks: Block[] = [];
  let para: string[] | null = null;
  let list: Inline[][] | null = null;
  const end = () => {
    if (para) blocks.push({ kind: 'paragraph', text: inline(para.join(' ')) });
    if (list) blocks.push({ kind: 'list', items: list });
    para = null;
    list = null;
  };
  for (const raw of text.replace(/\r/g, '').split('\n')) {
    const line = raw.trim();
    if (line === '' || line.startsWith('<!--') || /^-{3,}$/.test(line)) {
      end();
      continue;
    }
    const heading = /^(#{1,6}) (.*)$/.exec(line);
    if (heading) {
      end();
      blocks.push({ kind: 'heading', level: heading[1]!.length, text: inline(heading[2]!.trim()) });
      continue;
    }
    const image = /^!\[([^\]]*)\]\(([^)\s]+)\)$/.exec(line);
    if (image) {
      end();
      if (safeImageUrl(image[2]!)) blocks.push({ kind: 'image', alt: image[1]!, url: image[2]! });
      continue;
    }
    const item = /^[-*] (.*)$/.exec(line);
    if (item) {
      if (para) {
        blocks.push({ kind: 'paragraph', text: inline(para.join(' ')) });
        para = null;
      }
      (list ??= []).push(inline(item[1]!.trim()));
      continue;
    }
    if (list) {
      blocks.push({ kind: 'list', items: list });
      list = null;
    }
    (para ??= []).push(line);
  }
  end();
  return blocks;
}

const plain = (runs: Inline[]) => runs.map((r) => r.text).join('');

// The headings; without any, the first three list items or paragraphs.
export function summary(blocks: Block[]): string[] {
  const headings = blocks.filter((b) => b.kind === 'heading').map((b) => plain(b.text));
  if (headings.length) return headings;
  const out: string[] = [];
  for (const b of blocks) {
    if (b.kind === 'paragraph') out.push(plain(b.text));
    if (b.kind === 'list') out.push(...b.items.map(plain));
    if (out.length >= 3) break;
  }
  return out.slice(0, 3);
}
