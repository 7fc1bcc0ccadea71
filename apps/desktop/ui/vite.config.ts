import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The build's files are compiled into the program and served from its own origin; nothing
// is inlined as data: (the page's policy allows fonts from 'self' only).
export default defineConfig({
  plugins: [react()],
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
