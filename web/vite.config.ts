import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import { TimeLimitNote } from "./src/test/timeLimitNote";
import { plainFieldAssignment } from "./src/build/plainFieldAssignment";

// The shell embeds dist/ as it stands: one page, one script and one style sheet under /assets/,
// plus the icons copied from public/. Everything is bundled into that one script (no chunks, no
// inline scripts), so the page needs nothing but its own origin.
export default defineConfig({
  plugins: [react(), plainFieldAssignment()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 8192,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    target: "es2022",
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/index-[hash][extname]",
      },
    },
  },
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["./src/test/setup.ts"],
    // Through the same plug-ins as the build, so the tests render with the parser the page runs.
    server: { deps: { inline: ["markdown-it"] } },
    include: ["src/**/*.test.{ts,tsx}"],
    // jsdom is slow on a loaded two-core machine (CI runs the C++ tests beside this suite); the
    // default 5 s per test fails there on the longer rendering tests without any real fault.
    testTimeout: 30000,
    // Under a time limit (the CTest run), also a note of where the run stood shortly before it.
    reporters: ["default", ...TimeLimitNote.fromEnvironment()],
  },
});
