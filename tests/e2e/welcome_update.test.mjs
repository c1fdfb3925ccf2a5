// The welcome screen, the update banner and the menu's root items in Chromium against the real
// backend (qv-dev serve): a phone plugged in and trusted through the fake backup engine, and
// updates from a feed of the test's own on the loopback, signed at test time with minisign.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { launch, tempDir } from "./harness.mjs";
import { ANNA, WORK, engineRules, startApp } from "./main_app.mjs";
import { screenChecks } from "./screen_checks.mjs";

const ROOT = new URL("../..", import.meta.url).pathname;
const SHOTS = join(ROOT, "build/screenshots/welcome");
const REPORT_TO = "support@quillvault.app";

let chromium;
before(async () => {
  chromium = await launch();
  execFileSync("mkdir", ["-p", SHOTS]);
});
after(async () => {
  await chromium?.close();
});

// The engine's answers: the device list, its pairing state and its disk use (50 GB in use).
function rulesFor(devices, pairing = "locked") {
  const disk = (key, value) => ({
    args: ["lockdown", "get", "--udid", "*", "--domain", "com.apple.disk_usage", "--key", key],
    replies: [{ json: value }],
  });
  return [disk("TotalDataCapacity", 64_000_000_000), disk("TotalDataAvailable", 14_000_000_000), ...engineRules({ devices, pairing })];
}

// The page as it is, in the light and the dark appearance.
async function shot(page, name) {
  const was = await page.evaluate(() => document.documentElement.classList.contains("dark"));
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => {
      document.documentElement.classList.toggle("dark", t === "dark");
      document.documentElement.style.colorScheme = t;
    }, theme);
    await page.screenshot({ path: join(SHOTS, `${name}-${theme}.png`) });
  }
  await page.evaluate((d) => {
    document.documentElement.classList.toggle("dark", d);
    document.documentElement.style.colorScheme = d ? "dark" : "light";
  }, was);
}

const mailto = (subject, body) =>
  `open_url mailto:${REPORT_TO}?subject=${encodeURIComponent(subject)}&body=${encodeURIComponent(body)}`;
const reportBody = (lastError) =>
  `What happened:\n\n\nWhat I expected:\n\n\n---\nQuillvault 1.1.0 on Linux\nLast error shown: ${lastError}`;

describe("the welcome screen", () => {
  test("steps 1, 2 and 3 as a phone is plugged in and trusted; Cancel, the menu and Back Up & Archive", async () => {
    const app = await startApp(chromium.browser, { rules: rulesFor([]), onboarded: false });
    const { page } = app;
    const screens = screenChecks(page);
    try {
      const welcome = page.getByRole("dialog", { name: "Welcome to Quillvault" });
      const current = welcome.locator('.qv-step[aria-current="step"] .qv-step-label');
      await welcome.waitFor();
      assert.equal(await current.innerText(), "Connect");
      await welcome.getByText("Looking for your iOS device… plug it in with a USB cable.").waitFor();
      assert.equal(await welcome.getByRole("img", { name: "Quillvault" }).count(), 1);
      assert.match(await welcome.locator(".qv-welcome-settings .qv-mono").getAttribute("title"), /\/Quillvault Backups$/);
      const go = welcome.getByRole("button", { name: "Back Up & Archive" });
      assert.equal(await go.isDisabled(), true);

      // Refresh scans, and stays "Scanning…" a moment after the scan has finished.
      const refresh = welcome.locator(".qv-welcome-looking button");
      const scans = app.count("list_devices");
      await refresh.click();
      assert.equal(await refresh.isDisabled(), true);
      assert.equal(await refresh.innerText(), "Scanning…");
      await page.waitForFunction(() => !document.querySelector(".qv-welcome-looking button").disabled);
      assert.ok(app.count("list_devices") > scans);
      await shot(page, "step1");
      await screens.check("the welcome screen, step 1");

      // The appearance switch of the welcome screen.
      const dark = welcome.getByRole("button", { name: /^dark$/i });
      await dark.click();
      assert.equal(await dark.getAttribute("aria-pressed"), "true");
      assert.equal(await page.evaluate(() => localStorage.getItem("qv.theme")), "dark");
      await welcome.getByRole("button", { name: /^light$/i }).click();

      // An untrusted phone is plugged in: the device poll finds it, the trust texts show.
      app.setRules(rulesFor([{ UniqueDeviceID: ANNA, ConnectionType: "USB" }], "locked"));
      await welcome.getByRole("heading", { name: "Unlock Your Device" }).waitFor();
      assert.equal(await current.innerText(), "Trust");
      await welcome.getByText("Unlock it with its passcode, and the Trust question appears on its screen. This step completes here automatically.").waitFor();
      assert.equal(await welcome.locator(".qv-step-done .qv-step-circle").innerText(), "✓");
      await shot(page, "step2");
      await screens.check("the welcome screen, step 2");

      // Trusted: step 3, with the estimate of the first backup.
      app.setRules(rulesFor([{ UniqueDeviceID: ANNA, ConnectionType: "USB", DeviceName: "Anna’s iPhone" }]));
      await welcome.getByText("Anna’s iPhone is connected and ready.").waitFor();
      assert.equal(await current.innerText(), "Back up");
      await welcome
        .getByText("Click Back Up & Archive below. Anna’s iPhone holds about 46.6 GB, so the first backup takes about 40 minutes. Every backup after it copies only what changed, in a fraction of the time.")
        .waitFor();
      assert.equal(await welcome.getByLabel("Device to back up").count(), 0);
      assert.equal(await go.isDisabled(), false);
      await shot(page, "step3");
      await screens.check("the welcome screen, step 3");

      // A second trusted device over Wi-Fi, found by the menu's Refresh: the select lists both.
      app.setRules(
        rulesFor([
          { UniqueDeviceID: ANNA, ConnectionType: "USB", DeviceName: "Anna’s iPhone" },
          { UniqueDeviceID: WORK, ConnectionType: "Network", DeviceName: "Work iPad" },
        ]),
      );
      await app.chooseMenu("refresh");
      const select = welcome.getByLabel("Device to back up");
      await select.waitFor();
      assert.deepEqual(await select.locator("option").allInnerTexts(), ["Anna’s iPhone", "Work iPad (Wi-Fi)"]);
      await select.selectOption(WORK);
      await welcome.getByText("Work iPad is connected and ready.").waitFor();
      await welcome.getByText("Work iPad holds about 46.6 GB, so the first backup takes about 3 hours.", { exact: false }).waitFor();
      await shot(page, "step3-two");

      // The problem report with no error shown.
      await app.chooseMenu("report-problem");
      const subject = "Quillvault problem report (v1.1.0, Linux)";
      for (let i = 0; i < 200 && (await app.openerLog()).length === 0; i++) await page.waitForTimeout(25);
      assert.deepEqual(await app.openerLog(), [mailto(subject, reportBody("none"))]);

      // Cancel finishes the welcome for good on this computer.
      assert.equal(await page.evaluate(() => localStorage.getItem("qv.onboarded")), null);
      await welcome.getByRole("button", { name: "Cancel" }).click();
      await welcome.waitFor({ state: "detached" });
      assert.equal(await page.evaluate(() => localStorage.getItem("qv.onboarded")), "1");
      await page.reload();
      // The connected device heads the sidebar; the empty-sidebar text shows only until the
      // device list arrives, so it is not waited for.
      await page.locator("aside.qv-sidebar").getByText("Anna’s iPhone", { exact: false }).first().waitFor();
      await page.getByText("Anna’s iPhone is connected. Click Back Up & Archive above.").waitFor();
      assert.equal(await welcome.count(), 0);

      // The menu shows it again; Escape closes it; Back Up & Archive closes it and asks for the backup.
      await app.chooseMenu("show-welcome");
      await welcome.waitFor();
      await page.keyboard.press("Escape");
      await welcome.waitFor({ state: "detached" });
      await app.chooseMenu("show-welcome");
      await welcome.getByText("Anna’s iPhone is connected and ready.").waitFor();
      await go.click();
      await welcome.waitFor({ state: "detached" });
      assert.equal(await page.evaluate(() => localStorage.getItem("qv.onboarded")), "1");
      screens.assertClean();
    } finally {
      await app.close();
    }
  });
});

// A release feed and its package on the loopback. The package is signed with a key made here;
// what is served differs from what was signed, so every install fails at the signature check
// and the running qv-dev is never replaced.
async function feedServer(dir) {
  execFileSync("minisign", ["-G", "-W", "-p", join(dir, "k.pub"), "-s", join(dir, "k.key")], { stdio: "ignore" });
  const signed = Buffer.alloc(3 * 1024 * 1024, 7);
  writeFileSync(join(dir, "pkg"), signed);
  execFileSync("minisign", ["-S", "-s", join(dir, "k.key"), "-m", join(dir, "pkg"), "-x", join(dir, "pkg.minisig")], { stdio: "ignore" });
  const served = Buffer.from(signed);
  served[served.length - 1] ^= 1;
  const state = {
    feed: { version: "1.2.0", notes: "Faster search.\nA new look for the welcome screen." },
    length: true,
    hold: null,
    downloads: 0,
  };
  const server = createServer(async (req, res) => {
    if (req.url === "/latest.json") {
      if (state.feed === "error") return res.writeHead(500).end();
      const { port } = server.address();
      const body = JSON.stringify({
        ...state.feed,
        pub_date: "2026-12-01T09:05:00Z",
        platforms: { "linux-x86_64": { url: `http://127.0.0.1:${port}/pkg`, signature: readFileSync(join(dir, "pkg.minisig")).toString("base64") } },
      });
      return res.writeHead(200, { "Content-Type": "application/json" }).end(body);
    }
    if (req.url === "/pkg") {
      state.downloads++;
      // Without Content-Length Node sends the body chunked.
      res.writeHead(200, state.length ? { "Content-Length": served.length } : {});
      res.write(served.subarray(0, 1024 * 1024));
      if (state.hold) await state.hold;
      return res.end(served.subarray(1024 * 1024));
    }
    res.writeHead(404).end();
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return {
    state,
    url: `http://127.0.0.1:${server.address().port}`,
    pubkey: readFileSync(join(dir, "k.pub")).toString("base64"),
    // Holds the next download after its first MiB until the returned function is called.
    holdNext() {
      let release;
      state.hold = new Promise((r) => (release = r));
      return () => {
        state.hold = null;
        release();
      };
    },
    close: () => new Promise((r) => server.close(r)),
  };
}

describe("the update banner", () => {
  let keys;
  let feed;
  before(async () => {
    keys = tempDir("qv-feed-");
    feed = await feedServer(keys.dir);
  });
  after(async () => {
    await feed?.close();
    keys?.remove();
  });

  test("found at start; notes; a download with and without a known total; failing installs; the menu's checks", async () => {
    const app = await startApp(chromium.browser, {
      env: { QUILLVAULT_UPDATE_FEED: feed.url, QUILLVAULT_UPDATE_PUBKEY: feed.pubkey },
    });
    const { page } = app;
    try {
      const banner = page.locator(".qv-banner-update");
      await banner.getByText("Quillvault 1.2.0 is available.").waitFor();
      const install = banner.getByRole("button", { name: "Restart & Install" });
      assert.equal(await install.getAttribute("title"), "Download the update, then restart into the new version");
      await banner.getByRole("button", { name: "What's new" }).click();
      const notes = banner.locator("pre.qv-update-notes");
      assert.equal(await notes.innerText(), "Faster search.\nA new look for the welcome screen.");
      await shot(page, "update-notes");
      const screens = screenChecks(page);
      await screens.check("the update banner with its notes");
      screens.assertClean();
      await banner.getByRole("button", { name: "Hide notes" }).click();
      assert.equal(await notes.count(), 0);

      // With Content-Length: held after 1 of 3 MiB.
      let release = feed.holdNext();
      await install.click();
      await banner.getByText("Downloading… 33% · 1 MB of 3 MB").waitFor();
      assert.equal(await banner.getByRole("button", { name: "Installing…" }).isDisabled(), true);
      assert.equal(await banner.getByRole("button", { name: "Dismiss" }).isDisabled(), true);
      assert.equal(await banner.getByRole("progressbar").getAttribute("aria-valuenow"), "33");
      await shot(page, "update-known-total");
      release();
      const error = page.locator(".qv-banner-red");
      await error.getByText("Couldn't install the update: the update package does not match its signature").waitFor();
      await install.waitFor();
      assert.equal(await install.isDisabled(), false);
      assert.equal(await banner.getByRole("progressbar").count(), 0);

      // The problem report names the error shown.
      await app.chooseMenu("report-problem");
      for (let i = 0; i < 200 && (await app.openerLog()).length === 0; i++) await page.waitForTimeout(25);
      assert.deepEqual(await app.openerLog(), [
        mailto("Quillvault problem report (v1.1.0, Linux)", reportBody("Couldn't install the update: the update package does not match its signature")),
      ]);

      // The failed install consumed the release: a new check is needed.
      await install.click();
      await error.getByText("Couldn't install the update: No update pending. Check for updates first.").waitFor();
      assert.equal(feed.state.downloads, 1);

      // Dismissed, then found again by the menu's check; now without Content-Length.
      await banner.getByRole("button", { name: "Dismiss" }).click();
      await banner.waitFor({ state: "detached" });
      await app.chooseMenu("check-updates");
      await banner.waitFor();
      await page.locator(".qv-banner-green").waitFor({ state: "detached" });
      feed.state.length = false;
      release = feed.holdNext();
      await install.click();
      await banner.getByText("Downloading… 1 MB", { exact: true }).waitFor();
      assert.equal(await banner.locator(".qv-update-bar > div").evaluate((e) => e.style.width), "35%");
      await shot(page, "update-unknown-total");
      release();
      await error.getByText("Couldn't install the update: the update package does not match its signature").waitFor();

      // The menu's check with nothing newer, and with the feed failing.
      const notice = page.locator(".qv-banner-green");
      feed.state.feed = { version: "1.1.0", notes: null };
      await app.chooseMenu("check-updates");
      await notice.getByText("You're up to date.").waitFor();
      feed.state.feed = "error";
      await app.chooseMenu("check-updates");
      await notice.getByText("Couldn't check for updates right now. Please try again later.").waitFor();

      // A newer release without notes offers no What's new.
      feed.state.feed = { version: "1.3.0" };
      await app.chooseMenu("check-updates");
      await banner.getByText("Quillvault 1.3.0 is available.").waitFor();
      assert.equal(await banner.getByRole("button", { name: "What's new" }).count(), 0);
    } finally {
      await app.close();
    }
  });
});
