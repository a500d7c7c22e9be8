import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vitest/config';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

const POLICY_MODULE = 'virtual:telemetry-policy';
const NATIVE_SOURCES = fileURLToPath(new URL('../desktop/src', import.meta.url));
const POLICY_DIR = join(NATIVE_SOURCES, 'observability/privacy');

// The page's copy of the crash-report allow-list, made at build time by the
// native side's own generator from the same lists and the same source trees,
// so the two filters can never drift apart.
function telemetryPolicy(): Plugin {
  return {
    name: 'quillory-telemetry-policy',
    resolveId: (id) => (id === POLICY_MODULE ? '\0' + POLICY_MODULE : null),
    load(id) {
      if (id !== '\0' + POLICY_MODULE) return null;
      const out = mkdtempSync(join(tmpdir(), 'quillory-policy-'));
      try {
        execFileSync(process.env.QUILLORY_PYTHON ?? 'python3', [
          join(POLICY_DIR, 'generate_policy.py'),
          join(POLICY_DIR, 'policy_lists.json'),
          join(out, 'telemetry-policy.json'),
          join(out, 'policy_document.cpp'),
          NATIVE_SOURCES,
          fileURLToPath(new URL('./src', import.meta.url)),
        ]);
        return `export default ${readFileSync(join(out, 'telemetry-policy.json'), 'utf8')};`;
      } finally {
        rmSync(out, { recursive: true, force: true });
      }
    },
  };
}

// The font's WOFF2 files are all a current webview fetches; their WOFF
// twins, which the font package lists second, would ship unused. Runs
// after Tailwind has inlined the font package's style sheets and before
// Vite collects the files they reference.
function woff2Only(): Plugin {
  return {
    name: 'quillory-woff2-only',
    enforce: 'pre',
    transform(code, id) {
      if (!/\.css($|\?)/.test(id)) return null;
      const out = code.replace(/,\s*url\([^)]*?\.woff\)\s*format\((['"])woff\1\)/g, '');
      return out === code ? null : { code: out, map: null };
    },
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss(), woff2Only(), telemetryPolicy()],
  // The page is served from the program's own URI scheme, so every asset
  // reference stays relative to the document.
  base: './',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    // ctest runs this beside the GUI suites; a render-heavy test can spend
    // well over the default 5 s on a loaded machine without anything being
    // wrong.
    testTimeout: 30_000,
  },
});
