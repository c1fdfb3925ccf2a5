// The production page against the real backend through qv-dev serve.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launch, openApp, startServe } from "./harness.mjs";

const PROPS = [
  "accent", "link", "select-bg", "on-select", "on-select-dim", "sent-bg", "on-sent", "recv-bg",
  "recv-fg", "bubble-radius", "grad-from", "grad-to", "grad-from-h", "grad-to-h", "on-grad",
  "navbar-bg", "navbar-fg", "navbar-rule", "app-bg", "app-fg", "side-bg", "side-border", "focus",
  "scroll", "sel-hl", "brand-font", "head-font", "body-font",
];
const SERIF = '"Iowan Old Style", "Palatino", Georgia, serif';
const LIGHT = {
  classic: ["#2e7ff7", "#2e7ff7", "#4e93ff", "#fff", "#fffc", "#2e7ff7", "#fff", "#e5e5ea", "#000", "20px", "#5eaff7", "#2e7ff7", "#4e9bf9", "#1f6fe6", "#fff", "#394b59", "#fff", "none", "#fff", "#171717", "#fafafa", "#e5e5e5", "#2e7ff7", "#a3a3a366", "#2e7ff733", "inherit", "inherit", "inherit"],
  harbor: ["#1b78d2", "#1b78d2", "#2e90e6", "#fff", "#fffc", "#2e90e6", "#fff", "#e7ecee", "#10202a", "18px", "#2e9be6", "#1b78d2", "#1f8adb", "#1566b8", "#fff", "#10243a", "#eaf2f6", "2px solid #2e90e6", "#f7fafd", "#16222d", "#edf2f7", "#d7e0ea", "#2e90e6", "#7f97aa66", "#2e90e633", "inherit", "inherit", "inherit"],
  vault: ["#3a56d4", "#3a56d4", "#4c6ef5", "#fff", "#fffc", "#3a56d4", "#fff", "#e5e5ea", "#10142b", "20px", "#4c6ef5", "#3a56d4", "#5e7cf7", "#2e48be", "#fff", "#14161b", "#ecedee", "2px solid #4c6ef5", "#edeff1", "#1b1e24", "#e3e6e9", "#c9cdd2", "#4c6ef5", "#7d838c66", "#4c6ef555", "inherit", "inherit", "inherit"],
  ledger: ["#34517a", "#34517a", "#1c2733", "#f5f1e6", "#f5f1e6b3", "#1c2733", "#f5f1e6", "#efe9dc", "#20242b", "6px", "#34517a", "#263c5c", "#3e5f8c", "#34517a", "#f5f1e6", "#1c2733", "#f5f1e6", "2px solid #34517a", "#faf7f0", "#20242b", "#f3eee3", "#e0d7c4", "#34517a", "#9a8f7a66", "#34517a22", SERIF, SERIF, "inherit"],
  bubblegum: ["#e8549b", "#d6438c", "#f066ac", "#fff", "#ffffffd1", "#f472b6", "#fff", "#fce4f1", "#4a1230", "24px", "#f98cc6", "#e8549b", "#fba2d1", "#d6438c", "#fff", "linear-gradient(100deg, #d6438c 0%, #f066ac 55%, #f98cc6 100%)", "#fff", "none", "#fef5fa", "#4a1230", "#fce9f4", "#f6cfe4", "#f066ac", "#f7b8d999", "#f9b6d966", "inherit", "inherit", "ROUNDED"],
};
const DARK = {
  classic: { link: "#5eaff7", "recv-bg": "#404040", "recv-fg": "#fff", "app-bg": "#0a0a0a", "app-fg": "#f5f5f5", "side-bg": "#171717", "side-border": "#262626" },
  harbor: { link: "#5aa6f0", "recv-bg": "#333f4a", "recv-fg": "#ebf1f4", "app-bg": "#0b1620", "app-fg": "#e4ecf2", "side-bg": "#101e2b", "side-border": "#1d2e3d" },
  vault: { "recv-bg": "#3f3f46", "recv-fg": "#fafafa", "app-bg": "#0f1114", "app-fg": "#e8e9ea", "side-bg": "#16181d", "side-border": "#272b31" },
  ledger: { link: "#7fa0c8", "recv-bg": "#2a2620", "recv-fg": "#e8e2d4", "app-bg": "#14130f", "app-fg": "#e8e2d4", "side-bg": "#1b1915", "side-border": "#2a2620" },
  bubblegum: { link: "#f9a8d0", "recv-bg": "#452135", "recv-fg": "#fbe7f2", "app-bg": "#1c0e17", "app-fg": "#fbe7f2", "side-bg": "#2b1523", "side-border": "#452135" },
};

const norm = (v) => v.trim().replace(/\s+/g, " ");

let serve;
let chromium;
before(async () => {
  serve = await startServe();
  chromium = await launch();
});
after(async () => {
  await chromium?.close();
  await serve?.stop();
});

describe("the production page through qv-dev serve", () => {
  test("boots, renders the root and asks for the hand-over once its first screen is drawn", async () => {
    const { context, page } = await openApp(chromium.browser, serve);
    // What the page held at the moment it sent finish_splash: a first start's first screen is
    // the welcome screen, which comes only after the first loads.
    await context.addInitScript(() => {
      const send = window.fetch;
      window.fetch = (url, init) => {
        if (typeof init?.body === "string" && init.body.includes('"finish_splash"'))
          window.__qvWelcomeAtHandover = document.querySelector('[aria-label="Welcome to Quillvault"]') !== null;
        return send.call(window, url, init);
      };
    });
    const finished = page.waitForResponse(
      (r) => r.url().endsWith("/__qv/invoke") && r.request().postData()?.includes('"finish_splash"'),
    );
    await page.goto(serve.url);
    const envelope = await (await finished).json();
    assert.deepEqual(envelope, { ok: true, value: null });
    assert.equal(await page.evaluate(() => window.__qvWelcomeAtHandover), true);
    assert.equal(await page.title(), "Quillvault");
    await page.locator(".qvl-navbar .qvl-brand").waitFor();
    await context.close();
  });

  test("palettes and appearances give their --qvl-* values and persist", async () => {
    const { context, page } = await openApp(chromium.browser, serve);
    // A returning user: the header's controls, not the welcome screen's.
    await context.addInitScript(() => localStorage.setItem("qv.onboarded", "1"));
    await page.goto(serve.url);
    await page.locator("select[aria-label=Theme]").waitFor();
    for (const palette of Object.keys(LIGHT)) {
      await page.selectOption("select[aria-label=Theme]", palette);
      for (const theme of ["light", "dark"]) {
        // The appearance switch names the appearance it switches to.
        const toggle = page.getByRole("button", { name: theme === "dark" ? "Switch to dark mode" : "Switch to light mode" });
        if (await toggle.count()) await toggle.click();
        const got = await page.evaluate((props) => {
          const root = document.documentElement;
          const style = getComputedStyle(root);
          return {
            values: props.map((p) => style.getPropertyValue(`--qvl-${p}`)),
            attr: root.getAttribute("data-qvl-theme"),
            dark: root.classList.contains("dark"),
            scheme: root.style.colorScheme,
            stored: [localStorage.getItem("qv.theme"), localStorage.getItem("qv.palette")],
          };
        }, PROPS);
        assert.equal(got.attr, palette);
        assert.equal(got.dark, theme === "dark");
        assert.equal(got.scheme, theme);
        assert.deepEqual(got.stored, [theme, palette]);
        PROPS.forEach((prop, i) => {
          const want = theme === "dark" && DARK[palette][prop] ? DARK[palette][prop] : LIGHT[palette][i];
          const value = norm(got.values[i]);
          // "inherit" on the root element computes to the property's initial (empty) value; the
          // font then inherits, as the palette means.
          if (want === "inherit") {
            assert.equal(value, "", `${palette} ${theme} --qvl-${prop}`);
            return;
          }
          if (want === "ROUNDED") {
            assert.ok(value.startsWith("ui-rounded,") && value.endsWith("system-ui, sans-serif"), value);
            return;
          }
          assert.equal(value, want, `${palette} ${theme} --qvl-${prop}`);
        });
      }
    }
    // The choice survives a reload, read back from local storage.
    await page.reload();
    await page.locator("select[aria-label=Theme]").waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-qvl-theme")), "bubblegum");
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), true);
    await context.close();
  });

  test("the bridge keeps failures as values and refuses shell functions outside the capability", async () => {
    const { context, page } = await openApp(chromium.browser, serve);
    await page.goto(serve.url);
    const answers = await page.evaluate(async () => {
      const post = (cmd, args = {}) => window.webkit.messageHandlers.qv.postMessage({ cmd, args });
      return [
        await post("app_info"),
        await post("list_chat"),
        await post("plugin:updater|check"),
        await post("plugin:opener|open_url", { url: "file:///etc/passwd" }),
        await post("plugin:opener|open_url", { url: "https://example.org/" }),
      ];
    });
    assert.deepEqual(answers, [
      { ok: true, value: { name: "Quillvault", version: "1.1.0" } },
      { ok: false, error: "Command list_chat not found" },
      { ok: false, error: "Command plugin:updater|check not allowed by ACL" },
      { ok: false, error: "Not allowed to open url file:///etc/passwd" },
      { ok: true, value: null },
    ]);
    await context.close();
  });

  test("events reach the page in order while it listens, and stop when it unlistens", async () => {
    const { context, page } = await openApp(chromium.browser, serve);
    await page.goto(serve.url);
    await page.locator(".qvl-navbar").waitFor();
    const post = (cmd, args = {}) =>
      page.evaluate(([c, a]) => window.webkit.messageHandlers.qv.postMessage({ cmd: c, args: a }), [cmd, args]);
    await page.evaluate(() => {
      window.__seen = [];
      const original = window.__qvDeliver;
      window.__qvDeliver = (event, payload) => {
        window.__seen.push([event, JSON.parse(payload)]);
        original(event, payload);
      };
    });
    const id = (await post("plugin:event|listen", { event: "ping" })).value;
    await post("plugin:event|listen", { event: "pong" });
    for (let n = 1; n <= 5; n++) await post("plugin:event|emit", { event: "ping", payload: { n } });
    await post("plugin:event|emit", { event: "other", payload: 0 });
    await page.waitForFunction(() => window.__seen.length >= 5);
    await post("plugin:event|unlisten", { event: "ping", id });
    await post("plugin:event|emit", { event: "ping", payload: { n: 6 } });
    // Events reach the page in order: a sixth ping would come before this pong.
    await post("plugin:event|emit", { event: "pong", payload: 0 });
    await page.waitForFunction(() => window.__seen.some(([event]) => event === "pong"));
    const got = await page.evaluate(() => window.__seen);
    assert.deepEqual(got, [...[1, 2, 3, 4, 5].map((n) => ["ping", { n }]), ["pong", 0]]);
    await context.close();
  });
});

describe("qv-dev serve's request checks", () => {
  test("token, Host and Origin are required as the server expects", async () => {
    const base = new URL(serve.url);
    const cases = [
      { headers: {}, status: 403 },
      { headers: { "X-QV-Token": "0".repeat(32) }, status: 403 },
      { headers: { "X-QV-Token": serve.token }, status: 200 },
      { headers: { "X-QV-Token": serve.token, Origin: "http://evil.example" }, status: 403 },
      { headers: { "X-QV-Token": serve.token, Origin: base.origin }, status: 200 },
    ];
    for (const c of cases) {
      const r = await fetch(new URL("/index.html", base), { headers: c.headers });
      assert.equal(r.status, c.status, JSON.stringify(c.headers));
    }
    // A rebound name reaches the same socket but names another host.
    const http = await import("node:http");
    const status = await new Promise((resolve, reject) => {
      const req = http.request(
        { host: "127.0.0.1", port: base.port, path: "/", headers: { Host: `rebound.example:${base.port}`, "X-QV-Token": serve.token } },
        (res) => resolve(res.statusCode),
      );
      req.on("error", reject);
      req.end();
    });
    assert.equal(status, 403);
  });
});
