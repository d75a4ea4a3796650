import { resolve } from "node:path";
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { plainFieldAssignment } from "../src/build/plainFieldAssignment";

// The bench page, built like the interface (production React, one bundle) into bench/dist.
export default defineConfig({
  plugins: [react(), plainFieldAssignment()],
  root: __dirname,
  base: "./",
  build: { outDir: "dist", emptyOutDir: true, target: "es2022", rollupOptions: { input: resolve(__dirname, "long_answer.html") } },
});
