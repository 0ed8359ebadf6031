// Builds the test viewer into dist/, which the local meeting point serves with `--web`.
import { defineConfig } from "vite";

export default defineConfig({
  base: "./",
  build: { outDir: "dist", emptyOutDir: true, target: "es2022" },
});
