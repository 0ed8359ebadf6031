// Builds the page into dist/: index.html with one hashed script and one hashed style sheet under assets/,
// which the app embeds. Also the unit-test set-up (Vitest in happy-dom).
import { gzipSync } from "node:zlib";
import { defineConfig, type Plugin } from "vitest/config";

// The built script and style sheet travel inside the program; their compressed size is a figure we watch
// (goal: at most 40 KB together), printed after every build.
function printGzipSizes(): Plugin {
  return {
    name: "dovra-gzip-sizes",
    apply: "build",
    generateBundle(_options, bundle) {
      const kb = (n: number) => `${(n / 1024).toFixed(1)} KB`;
      let total = 0;
      const parts: string[] = [];
      for (const file of Object.values(bundle)) {
        if (!/\.(js|css)$/.test(file.fileName)) continue;
        const bytes = file.type === "chunk" ? file.code : file.source;
        const size = gzipSync(bytes, { level: 9 }).length;
        total += size;
        parts.push(`${file.fileName} ${kb(size)}`);
      }
      this.info(`gzip: ${parts.join(", ")}; together ${kb(total)} (goal: at most 40 KB)`);
    },
  };
}

export default defineConfig({
  base: "./",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  plugins: [printGzipSizes()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
  },
  test: {
    environment: "happy-dom",
    globals: true,
    include: ["test/**/*.test.{ts,tsx}"],
    setupFiles: ["test/setup.ts"],
    restoreMocks: true,
  },
});
