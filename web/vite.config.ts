// Builds the two pages the shell embeds: index.html (the interface) and splashscreen.html
// (static, no script). The version comes from the CMake project line, the one source of it.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";

const cmakeLists = () => readFileSync(resolve(import.meta.dirname, "../CMakeLists.txt"), "utf8");

function projectVersion(): string {
  if (process.env.QV_VERSION) return process.env.QV_VERSION;
  const m = /project\(\s*Quillvault\s+VERSION\s+([0-9.]+)/.exec(cmakeLists());
  if (!m) throw new Error("no project version in CMakeLists.txt");
  return m[1];
}

// The problem report's address: the CMake cache setting QV_REPORT_ADDRESS, handed over by the
// build; a build run by hand takes the setting's default.
function reportAddress(): string {
  if (process.env.QV_REPORT_ADDRESS) return process.env.QV_REPORT_ADDRESS;
  const m = /set\(QV_REPORT_ADDRESS\s+"([^"]+)"/.exec(cmakeLists());
  if (!m) throw new Error("no QV_REPORT_ADDRESS in CMakeLists.txt");
  return m[1];
}

function versionIntoPages(version: string): Plugin {
  return {
    name: "qv-version",
    transformIndexHtml: (html) => html.replaceAll("%QV_VERSION%", version),
  };
}

export default defineConfig({
  plugins: [react(), versionIntoPages(projectVersion())],
  define: { __QV_REPORT_ADDRESS__: JSON.stringify(reportAddress()) },
  base: "/",
  build: {
    outDir: process.env.QV_WEB_OUT ?? "dist",
    emptyOutDir: true,
    // Every asset is a file of its own: the embedded table serves files, never data URLs.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        main: resolve(import.meta.dirname, "index.html"),
        splashscreen: resolve(import.meta.dirname, "splashscreen.html"),
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "test/**/*.test.ts"],
  },
});
