import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';
import { createHash } from 'node:crypto';
import type { Plugin, Rollup } from 'vite';

// Every script and style that the built page names carries its digest, so that a copy that
// another program left in the browser's cache under the same name is refused, not run.
function integrity(): Plugin {
  const digest = (bundle: Rollup.OutputBundle, url: string): string | null => {
    const file = bundle[url.replace(/^\//, '')];
    if (!file) return null;
    const bytes = file.type === 'chunk' ? file.code : file.source;
    return `sha384-${createHash('sha384').update(bytes).digest('base64')}`;
  };
  return {
    name: 'zephlin-integrity',
    apply: 'build',
    enforce: 'post',
    transformIndexHtml: {
      order: 'post',
      handler(html, ctx) {
        const bundle = ctx.bundle;
        if (!bundle) return html;
        return html.replace(/<(script|link)\b([^>]*?)\s(src|href)="([^"]+)"([^>]*)>/g, (tag, name: string, before: string, attr: string, url: string, after: string) => {
          if (name === 'link' && !/rel="(stylesheet|modulepreload)"/.test(tag)) return tag;
          const sri = digest(bundle, url);
          if (!sri) throw new Error(`the page names ${url}, which the build does not have`);
          return `<${name}${before} ${attr}="${url}" integrity="${sri}"${after}>`;
        });
      },
    },
  };
}

// The build's files are compiled into the program and served from its own origin; nothing
// is inlined as data: (the page's policy allows fonts from 'self' only).
export default defineConfig({
  plugins: [react(), integrity()],
  base: '/',
  server: { port: 1420, strictPort: true },
  build: {
    outDir: 'dist',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 2048,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
  },
});
