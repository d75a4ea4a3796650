import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { plainFieldAssignment } from "../src/build/plainFieldAssignment";

// The bench pages, built like the interface (production React, one bundle) into bench/dist, left
// unminified so that a profile names the functions.
export default defineConfig({
  plugins: [react(), plainFieldAssignment()],
  root: __dirname,
  base: "./",
  build: { outDir: "dist", emptyOutDir: true, target: "es2022", minify: false, rollupOptions: { input: ["long_answer.html", "open_session.html"] } },
});
