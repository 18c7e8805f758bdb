import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";
import type { Plugin } from "vite";

// The start-up chunk is what the window waits for before its first paint; a build that lets
// it grow past the budget fails, so an import that drags a page's code in is seen at once. The
// records reader is in it: every reply and event passes it in the bridge. What only some
// starts want (sign-in's callback handling, the localisation's file backend and language
// detector) comes in chunks of their own.
export const ENTRY_CHUNK_BUDGET_GZIP = 140 * 1000;

export function entryChunkBudget(limit = ENTRY_CHUNK_BUDGET_GZIP): Plugin {
  return {
    name: "ombrix-entry-chunk-budget",
    apply: "build",
    // Once written: the chunk as it ships, with what later steps put into it (the preload
    // lists of its dynamic imports), not as it stood before them.
    writeBundle(_options, bundle) {
      for (const output of Object.values(bundle)) {
        if (output.type !== "chunk" || !output.isEntry) continue;
        const size = gzipSync(output.code).length;
        const text = `start-up chunk ${output.fileName} is ${(size / 1000).toFixed(1)} kB gzip`;
        if (size > limit) this.error(`${text}, over the ${limit / 1000} kB budget`);
        this.info(`${text} (budget ${limit / 1000} kB)`);
      }
    },
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss(), entryChunkBudget()],
  resolve: { alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) } },
  // Relative, so the page finds its assets under ./assets/ whatever the load path.
  base: "./",
  build: {
    outDir: process.env.OMBRIX_WEB_OUT ?? "dist",
    emptyOutDir: true,
    // The page is served from memory by the shell; no source maps travel with it.
    sourcemap: false,
    // WebKitGTK preloads modules itself: no polyfill in the start-up chunk.
    modulePreload: { polyfill: false },
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["src/test/setup.ts"],
    // A bound on a hang, not a measure: the suite runs beside the native build, where the
    // bash sweeps and the 2 MiB commands take tens of seconds on a small machine.
    testTimeout: 120000,
  },
});
