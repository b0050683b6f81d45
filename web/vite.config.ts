import { defineConfig } from "vitest/config";

// The shell serves exactly what this build writes, so the output stays at six files:
// no inlined assets, no preload links, no extra chunks.
export default defineConfig({
  base: "/",
  clearScreen: false,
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
    // The tests run on fake clocks; this limit only catches a hang, and on a loaded machine one
    // test's real time runs past the default 5 s.
    testTimeout: 60_000,
  },
});
