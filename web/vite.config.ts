import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { fileURLToPath } from "node:url";

export default defineConfig({
  plugins: [react(), tailwindcss()],
  resolve: { alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) } },
  // Relative, so the page finds its assets under ./assets/ whatever the load path.
  base: "./",
  build: {
    outDir: process.env.OMBRIX_WEB_OUT ?? "dist",
    emptyOutDir: true,
    // The page is served from memory by the shell; no source maps travel with it.
    sourcemap: false,
    chunkSizeWarningLimit: 2000,
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["src/test/setup.ts"],
    // Component tests with menus and dialogs take seconds on a loaded machine.
    testTimeout: 20000,
  },
});
