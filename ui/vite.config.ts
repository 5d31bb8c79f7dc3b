/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// The page is served from the root of its own origin inside the agent, so the default absolute
// "/assets/..." URLs are right. JSX is compiled by esbuild's automatic runtime; no React plugin.
export default defineConfig({
  esbuild: {
    jsx: 'automatic',
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
  },
  test: {
    include: ['src/**/*.test.{ts,tsx}'],
    environment: 'node',
  },
});
