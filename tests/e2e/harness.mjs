// Browser-test harness: the production bundle served by `qv-dev serve` in Debian's Chromium.
// The page keeps its own bridge; only the lowest transport (the object the shell would provide
// as webkit.messageHandlers.qv) is stood in for, over HTTP to qv-dev.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

const require = createRequire(new URL("../../web/package.json", import.meta.url));
const { chromium } = require("playwright-core");

const QV_DEV = process.env.QV_DEV ?? new URL("../../build/qv-dev", import.meta.url).pathname;
const CHROMIUM = process.env.QV_CHROMIUM ?? "/usr/bin/chromium";

export function tempDir(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  // Retried: a child that is still exiting (the backend, an engine it started) may be writing
  // its last file into the folder as it goes.
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 }) };
}

// Starts qv-dev serve in a fresh sandbox, after `prepare(dir)` has filled it (settings,
// backups), with `env` added to its environment; resolves to { url, token, media, sandbox, stop }.
export async function startServe(prepare, { env = {} } = {}) {
  const sandbox = tempDir("qv-serve-");
  if (prepare) await prepare(sandbox.dir);
  const child = spawn(QV_DEV, ["serve", "--sandbox", sandbox.dir], {
    stdio: ["ignore", "pipe", "inherit"],
    env: { ...process.env, ...env },
  });
  const first = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`qv-dev serve exited with ${code}`)));
  });
  const { url, token, media } = JSON.parse(first);
  return {
    url,
    token,
    media,
    sandbox: sandbox.dir,
    // Resolves once the backend has exited and its sandbox is gone.
    stop() {
      const exited = child.exitCode !== null || child.signalCode !== null
        ? Promise.resolve()
        : new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      return exited.then(() => sandbox.remove());
    },
  };
}

// The stand-in transport, run in the page before its own scripts.
function transport() {
  window.webkit = {
    messageHandlers: {
      qv: {
        postMessage: (message) =>
          fetch("/__qv/invoke", {
            method: "POST",
            headers: { "Content-Type": "application/json" },
            body: JSON.stringify(message),
          }).then((r) => r.json()),
      },
    },
  };
  (async () => {
    let after = 0;
    for (;;) {
      try {
        const events = await (await fetch(`/__qv/events?after=${after}`)).json();
        for (const e of events) {
          after = e.seq;
          window.__qvDeliver?.(e.event, JSON.stringify(e.payload));
        }
      } catch {
        await new Promise((r) => setTimeout(r, 500));
      }
    }
  })();
}

// Playwright gives every launch a fresh, empty profile folder of its own.
export async function launch() {
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    browser,
    async close() {
      await browser.close();
    },
  };
}

export async function openApp(browser, serve, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 1280, height: 800 },
    colorScheme: options.colorScheme, timezoneId: options.timezoneId, extraHTTPHeaders: { "X-QV-Token": serve.token } });
  await context.addInitScript(transport);
  // What the window's shell sets before the page runs: where audio and video are served.
  await context.addInitScript((base) => {
    window.__qvMediaBase = base;
  }, serve.media);
  const page = await context.newPage();
  return { context, page };
}
