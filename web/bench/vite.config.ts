import { resolve } from "node:path";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { plainFieldAssignment } from "../src/build/plainFieldAssignment";

// The bench pages, built like the interface (production React, one bundle) into bench/dist, left
// unminified so that a profile names the functions.
export default defineConfig({
  plugins: [react(), plainFieldAssignment()],
  root: __dirname,
  base: "./",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    minify: false,
    rollupOptions: { input: [resolve(__dirname, "long_answer.html"), resolve(__dirname, "open_session.html")] },
  },
});
