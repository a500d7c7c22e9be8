import { defineConfig } from 'vitest/config';

// The page in a real browser (Debian's chromium) against its built files.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.ts'],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
    // ctest runs one process per test file side by side: none of them may
    // write vitest's shared results file at the same time as another reads it.
    cache: false,
  },
});
