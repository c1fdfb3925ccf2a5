// The main window against qv-dev serve with the fake backup engine and fixture trees: shared by
// the browser tests and the screenshot script. The shell's native dialogs cannot run in a
// browser, so their answers come from a queue the test fills; every other message reaches the
// real backend.
import { execFileSync } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { openApp, startServe, tempDir } from "./harness.mjs";

const ROOT = new URL("../..", import.meta.url).pathname;
export const FAKE_PMD3 = join(ROOT, "tests/fake_pmd3/pymobiledevice3");
const QV_FIXTURE = join(ROOT, "tests/fixtures/qv-fixture");

export const ANNA = "00008110-00000000A11CE001";
export const WORK = "00008030-00000000B0B00001";
export const STRANGER = "00008101-000000000000BEEF";

// Engine rules for a device list and the per-device queries the main window makes.
export function engineRules({ devices = [], pairing = "denied", encrypted = false, wifi = false } = {}) {
  const pairReply =
    pairing === "denied"
      ? { log: [["ERROR", "User refused to trust this computer"]] }
      : pairing === "locked"
        ? { log: [["ERROR", "Device is password protected"]] }
        : {};
  return [
    { args: ["usbmux", "list"], replies: [{ devices }] },
    { args: ["lockdown", "pair", "--udid", "*"], replies: [pairReply] },
    {
      args: ["lockdown", "get", "--udid", "*", "--domain", "com.apple.mobile.backup", "--key", "WillEncrypt"],
      replies: [{ json: encrypted }],
    },
    {
      args: ["lockdown", "get", "--udid", "*", "--domain", "com.apple.mobile.wireless_lockdown", "--key", "EnableWifiConnections"],
      replies: [{ json: wifi }],
    },
    { args: ["lockdown", "wifi-connections", "--udid", "*", "--state", "on"], replies: [{}] },
    { args: ["lockdown", "wifi-connections", "--udid", "*", "--state", "off"], replies: [{}] },
    { args: ["backup2", "encryption", "--udid", "*", "on", "--", "*"], replies: [{}] },
    { args: ["backup2", "encryption", "--udid", "*", "off", "--", "*"], replies: [{}] },
  ];
}

// The storage-location tree of qv-fixture, made once per process into `dir`.
export function makeTree(dir) {
  execFileSync(QV_FIXTURE, ["--scenario", "tree", "--out", dir], {
    stdio: "ignore",
    env: { ...process.env, QV_FIXTURE_CACHE: process.env.QV_FIXTURE_CACHE ?? join(ROOT, "build/fixture-cache") },
  });
  return {
    a: join(dir, "drive-a"),
    b: join(dir, "drive-b"),
  };
}

// Starts a backend with the given engine rules in a sandbox that `prepare(dir)` fills first (when
// given), runs `setup` commands through the page's bridge (before the main window loads
// anything), and opens the main window. The page starts as on a computer that has seen the
// welcome screen, unless `onboarded` is false; `env` is added to the backend's environment.
export async function startApp(
  browser,
  { rules = engineRules(), prepare = null, setup = [], theme = null, beforeLoad = null, onboarded = true, env = {} } = {},
) {
  const work = tempDir("qv-main-");
  mkdirSync(join(work.dir, "engine"));
  const scenario = join(work.dir, "engine/scenario.json");
  const calls = join(work.dir, "engine/calls.jsonl");
  writeFileSync(scenario, JSON.stringify({ calls, rules }));
  const serve = await startServe(prepare, { env: { QUILLVAULT_PMD3: FAKE_PMD3, QV_FAKE_PMD3_SCENARIO: scenario, ...env } });
  const { context, page } = await openApp(browser, serve);
  const dialogs = { answers: [], seen: [] };
  const invoked = [];
  await page.route("**/__qv/invoke", async (route) => {
    const message = JSON.parse(route.request().postData() ?? "{}");
    if (typeof message.cmd === "string" && message.cmd.startsWith("plugin:dialog|")) {
      dialogs.seen.push(message);
      const answer = dialogs.answers.length > 0 ? dialogs.answers.shift() : null;
      const value = typeof answer === "function" ? await answer(message) : answer;
      await route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: true, value }) });
      return;
    }
    invoked.push(message);
    await route.continue();
  });
  const post = async (cmd, args = {}) => {
    const r = await fetch(new URL("/__qv/invoke", serve.url), {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-QV-Token": serve.token },
      body: JSON.stringify({ cmd, args }),
    });
    return r.json();
  };
  for (const [cmd, args] of setup) {
    const r = await post(cmd, args);
    if (!r.ok) throw new Error(`${cmd}: ${JSON.stringify(r.error)}`);
  }
  if (theme) await context.addInitScript((t) => localStorage.setItem("qv.theme", t), theme);
  if (onboarded) await context.addInitScript(() => localStorage.setItem("qv.onboarded", "1"));
  if (beforeLoad) await beforeLoad();
  invoked.length = 0;
  await page.goto(serve.url);
  await page.locator(".qvl-navbar").waitFor();
  return {
    serve,
    context,
    page,
    dialogs,
    invoked,
    count: (cmd) => invoked.filter((m) => m.cmd === cmd).length,
    // Runs one command through the backend, beside the page.
    invoke: post,
    // Replaces the engine's rules; every rule's count of replies starts over.
    setRules(next) {
      writeFileSync(scenario, JSON.stringify({ calls, rules: next }));
      rmSync(`${scenario}.state`, { force: true });
    },
    // Chooses an item of the application menu as the user would.
    chooseMenu: async (id) => {
      const r = await fetch(new URL("/__qv/menu", serve.url), {
        method: "POST",
        headers: { "X-QV-Token": serve.token },
        body: JSON.stringify(id),
      });
      if (!r.ok) throw new Error(`menu ${id}: ${r.status}`);
    },
    // The shell's opener calls so far ("open_url URL", ...).
    openerLog: async () => (await fetch(new URL("/__qv/opener-log", serve.url), { headers: { "X-QV-Token": serve.token } })).json(),
    async close() {
      await context.close();
      await serve.stop();
      work.remove();
    },
  };
}
