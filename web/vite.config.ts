import { defineConfig, type Plugin } from "vitest/config";

// The main script's exports are its interface to the modules it loads on first use (and to the
// screens that load them), so they are kept even though an app build would drop them.
const keepEntryExports: Plugin = {
  name: "nolu-keep-entry-exports",
  options(options) {
    return { ...options, preserveEntrySignatures: "exports-only" };
  },
};

// The shell serves exactly what this build writes, so the output stays at six files:
// no inlined assets, no preload helper, no extra chunks.
export default defineConfig({
  base: "/",
  clearScreen: false,
  plugins: [keepEntryExports],
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    assetsInlineLimit: 0,
    modulePreload: false,
    cssCodeSplit: false,
    reportCompressedSize: false,
  },
  test: {
    environment: "jsdom",
    include: ["tests/unit/**/*.test.{ts,tsx}"],
  },
});
