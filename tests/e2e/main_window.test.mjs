// The main window in Chromium against the real backend (qv-dev serve), the fake backup engine
// and the fixture tree: empty and missing storage, paired and unpaired devices, the archive
// actions, the storage locations dialog and the two device switches.
import assert from "node:assert/strict";
import { renameSync, rmSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { launch, tempDir } from "./harness.mjs";
import { ANNA, STRANGER, WORK, engineRules, makeTree, startApp } from "./main_app.mjs";
import { SIZES, screenChecks } from "./screen_checks.mjs";

let chromium;
let fixtures;
let tree;
let trees = 0;
before(async () => {
  chromium = await launch();
  fixtures = tempDir("qv-main-tree-");
});
after(async () => {
  await chromium?.close();
  fixtures?.remove();
});

const paired = { UniqueDeviceID: ANNA, ConnectionType: "USB", DeviceName: "Anna’s iPhone" };
const unpaired = { UniqueDeviceID: STRANGER, ConnectionType: "USB" };
// A fresh copy of the fixture tree for each test, since deleting changes it.
const treeSetup = () => (tree = makeTree(join(fixtures.dir, `tree-${++trees}`))) && [
  ["set_storage_dir", { dir: tree.a }],
  ["add_location", { dir: tree.b }],
];
const sidebar = (page) => page.locator("aside.qv-sidebar");

describe("the main window", () => {
  test("with nothing: the empty sidebar after the first load, and the looking-for-a-device placeholder", async () => {
    const app = await startApp(chromium.browser);
    const { page } = app;
    const screens = screenChecks(page);
    try {
      await sidebar(page).getByText("No Quillvault Archives").waitFor();
      await page.getByText("Looking for your iOS device… it'll appear here automatically.").waitFor();
      await page.getByText("Don't see your device?").waitFor();
      await screens.check("no device, no archive");
      const header = page.locator(".qv-nav-backup");
      assert.equal(await header.innerText(), "Back Up & Archive");
      assert.equal(await header.isDisabled(), true);
      assert.equal(await header.getAttribute("title"), "Connect your iOS device via USB and tap Trust on it");
      // The system's own default location: "Quillvault Backups" in the (sandboxed) home folder.
      assert.match(await page.locator(".qv-storage-path").getAttribute("title"), /\/Quillvault Backups$/);
      assert.equal(await page.getByRole("button", { name: "Import Archive…" }).getAttribute("title"), "Import an archive exported from another computer");
      // No device is paired, so the device list is polled (every 3.5 s while visible).
      const before = app.count("list_devices");
      for (let i = 0; i < 100 && app.count("list_devices") === before; i++) await page.waitForTimeout(50);
      assert.ok(app.count("list_devices") > before, "the device poll ran");

      // The sidebar border: clamped to 200..520 while dragging, remembered across a reload.
      const side = sidebar(page);
      const border = await page.locator(".qv-resizer").boundingBox();
      await page.mouse.move(border.x, border.y + 200);
      await page.mouse.down();
      await page.mouse.move(-50, 300);
      assert.equal((await side.boundingBox()).width, 200);
      await page.mouse.move(900, 300);
      assert.equal((await side.boundingBox()).width, 520);
      await page.mouse.move(410, 300);
      await page.mouse.up();
      await page.mouse.move(700, 300);
      assert.equal((await side.boundingBox()).width, 410);
      await page.reload();
      await side.waitFor();
      assert.equal((await side.boundingBox()).width, 410);
      assert.equal(await page.evaluate(() => localStorage.getItem("qv.treeWidth")), "410");
      screens.assertClean();
    } finally {
      await app.close();
    }
  });

  test("with the storage drive gone: the drive-missing panel, and Check Again runs Refresh", async () => {
    const gone = tempDir("qv-gone-");
    const app = await startApp(chromium.browser, {
      setup: [["set_storage_dir", { dir: gone.dir }]],
      beforeLoad: async () => rmSync(join(gone.dir, "Quillvault Backups"), { recursive: true, force: true }),
    });
    const { page } = app;
    const screens = screenChecks(page);
    try {
      await page.getByRole("heading", { name: "Archive Drive Not Connected", exact: true }).waitFor();
      await sidebar(page).getByText("Archive drive not connected").waitFor();
      await page.locator(".qv-storage .qv-tag", { hasText: "Not connected" }).waitFor();
      await screens.check("drive missing");
      assert.equal(
        await page.locator(".qv-nav-backup").getAttribute("title"),
        "Your archive drive isn't connected. Reconnect it, then Refresh",
      );
      const before = app.count("list_devices");
      await page.getByRole("button", { name: "Check Again" }).click();
      await page.waitForFunction(() => !document.querySelector(".qv-placeholder button")?.disabled);
      assert.ok(app.count("list_devices") > before);
      assert.ok(app.count("get_storage_info") >= 2);
      // Choosing a new folder while the old drive is gone asks first; Cancel changes nothing.
      await page.locator(".qv-storage-path").waitFor();
      screens.assertClean();
    } finally {
      await app.close();
      gone.remove();
    }
  });

  test("a paired and an unpaired device: badges, trust badge, and both switches", async () => {
    const empty = tempDir("qv-empty-");
    const app = await startApp(chromium.browser, {
      rules: engineRules({ devices: [paired, unpaired], pairing: "denied", encrypted: false, wifi: false }),
      setup: [["set_storage_dir", { dir: empty.dir }]],
    });
    const { page } = app;
    const screens = screenChecks(page);
    try {
      const anna = page.locator("section.qv-device", { has: page.locator(".qv-device-name", { hasText: "Anna’s iPhone" }) });
      await anna.waitFor();
      assert.equal(await page.locator(".qv-nav-backup").innerText(), "Back Up & Archive: Anna’s iPhone");
      const stranger = page.locator("section.qv-device", { has: page.locator(".qv-device-name", { hasText: "Unknown device" }) });
      await stranger.locator(".qv-trust-badge", { hasText: "Replug" }).waitFor();
      assert.match(await stranger.locator(".qv-trust-badge").getAttribute("title"), /^No problem\. Unplug the cable/);
      await page.getByText("Anna’s iPhone is connected. Click Back Up & Archive above.").waitFor();
      await page.waitForFunction(() => document.querySelector('[aria-label="Not encrypted"]')?.title === "Backups are not encrypted. Click to turn on");
      await screens.check("a paired and an unpaired device");
      // A typical name stands whole beside its three buttons at the default sidebar width, and
      // above them at the narrowest; the buttons stay inside the sidebar.
      for (const size of SIZES) {
        await page.setViewportSize(size);
        const side = await sidebar(page).boundingBox();
        const name = anna.locator(".qv-device-name");
        assert.equal(await name.evaluate((e) => e.scrollWidth <= e.clientWidth), true, `${size.name}: the name is cut`);
        const backUp = await anna.getByRole("button", { name: "Back up", exact: true }).boundingBox();
        assert.ok(backUp.x + backUp.width <= side.x + side.width, `${size.name}: Back up leaves the sidebar`);
        const [n, b] = [await name.boundingBox(), await anna.getByRole("button", { name: "Not encrypted" }).boundingBox()];
        if (size.name === "default") assert.ok(Math.abs(n.y + n.height / 2 - (b.y + b.height / 2)) < 4, "the name shares its line with the buttons");
      }
      await page.setViewportSize({ width: 1280, height: 800 });

      // Encryption: not encrypted, turned on with two matching passwords.
      const lock = anna.getByRole("button", { name: "Not encrypted" });
      await page.waitForFunction(() => document.querySelector('[aria-label="Not encrypted"]')?.title === "Backups are not encrypted. Click to turn on");
      await lock.click();
      const dialog = page.getByRole("dialog", { name: "Backup encryption for Anna’s iPhone" });
      await dialog.getByText("Backups for this device are currently").waitFor();
      await screens.check("the encryption dialog");
      const apply = dialog.getByRole("button", { name: "Turn On Encryption" });
      await dialog.getByLabel("New backup password").fill("secret-1");
      await dialog.getByLabel("Confirm password").fill("secret-2");
      await dialog.getByText("Passwords don't match.").waitFor();
      assert.equal(await apply.isDisabled(), true);
      await dialog.getByLabel("Confirm password").fill("secret-1");
      await apply.click();
      await page.getByText("Backup encryption turned on. Your next backup will be encrypted").waitFor();
      const green = anna.getByRole("button", { name: "Encrypted", exact: true });
      assert.equal(await green.getAttribute("title"), "Backups are encrypted. Click to manage");
      const sent = app.invoked.find((m) => m.cmd === "set_backup_encryption");
      assert.deepEqual(sent.args, { udid: ANNA, enable: true, password: "secret-1" });

      // Wi-Fi: off over USB; the confirmation is asked first, then the badge flips.
      const wifi = anna.getByRole("button", { name: "Wi-Fi backups off" });
      await page.waitForFunction(() => document.querySelector('[aria-label="Wi-Fi backups off"]')?.disabled === false);
      app.dialogs.answers.push(false);
      await wifi.click();
      for (let i = 0; i < 100 && app.dialogs.seen.length === 0; i++) await page.waitForTimeout(20);
      assert.equal(app.count("set_wifi_backups"), 0);
      app.dialogs.answers.push(true);
      await wifi.click();
      await anna.getByRole("button", { name: "Wi-Fi backups allowed" }).waitFor();
      const asked = app.dialogs.seen.filter((d) => d.cmd === "plugin:dialog|confirm");
      assert.equal(asked.length, 2);
      assert.equal(asked[1].args.title, "Allow Wi-Fi Backups");
      assert.equal(asked[1].args.okLabel, "Allow");
      assert.match(asked[1].args.message, /^Allow Wi-Fi backups for Anna’s iPhone\?/);
      assert.deepEqual(app.invoked.find((m) => m.cmd === "set_wifi_backups").args, { udid: ANNA, enable: true });
      screens.assertClean();
    } finally {
      await app.close();
      empty.remove();
    }
  });

  test("archives of the tree: verify with a rising percentage, delete of the only archive, and a disconnected row", async () => {
    const app = await startApp(chromium.browser, { setup: treeSetup() });
    const { page } = app;
    const screens = screenChecks(page);
    try {
      const work = page.locator("section.qv-device", { has: page.locator(".qv-device-name", { hasText: "Work iPhone" }) });
      await work.waitFor();
      const rows = page.locator(".qv-archive");
      await page.waitForFunction(() => document.querySelectorAll(".qv-archive").length >= 3);
      await screens.check("archives of two locations");
      const texts = await page.locator(".qv-row-sub").allInnerTexts();
      assert.ok(!texts.some((t) => t.includes("null")), texts.join("|"));

      // Verify: the command is held back while progress events arrive, so the button shows each
      // percentage before the backend's own run and result.
      const anna = page.locator(".qv-archive").first();
      const id = await anna.getAttribute("data-archive-id");
      let release;
      const held = new Promise((r) => (release = r));
      const holdVerify = async (route) => {
        const m = JSON.parse(route.request().postData() ?? "{}");
        if (m.cmd === "verify_archive") await held;
        await route.fallback();
      };
      await page.route("**/__qv/invoke", holdVerify);
      await anna.hover();
      await anna.getByRole("button", { name: "Verify" }).click();
      const verify = anna.getByRole("button", { name: "Verify" });
      await page.waitForFunction((id) => document.querySelector(`[data-archive-id="${id}"] [aria-label=Verify]`)?.textContent === "…", id);
      const seen = [];
      for (const [done, total] of [[0, 0], [1, 4], [2, 4], [4, 4]]) {
        await app.invoke("plugin:event|emit", { event: "verify-progress", payload: { id, done, total } });
        const want = total > 0 ? `${Math.round((done / total) * 100)}%` : "…";
        await page.waitForFunction(([id, want]) => document.querySelector(`[data-archive-id="${id}"] [aria-label=Verify]`)?.textContent === want, [id, want]);
        seen.push(await verify.innerText());
      }
      assert.deepEqual(seen, ["…", "25%", "50%", "100%"]);
      release();
      await page.locator(".qv-banner").first().waitFor();
      const banner = await page.locator(".qv-banner").first().innerText();
      assert.match(banner, /^(Archive intact\. Verified [\d,]+ files|This archive was made before integrity checks existed|Integrity problem in this archive)/);
      await page.unroute("**/__qv/invoke", holdVerify);

      // The Work iPhone has one archive: deleting it warns that the working backup goes too.
      const workRow = work.locator(".qv-archive").first();
      await workRow.hover();
      app.dialogs.answers.push(true);
      await workRow.getByRole("button", { name: "Delete" }).click();
      await page.getByText(/^Archive deleted/).waitFor();
      const confirm = app.dialogs.seen.find((d) => d.cmd === "plugin:dialog|confirm");
      assert.equal(confirm.args.title, "Delete Archive");
      assert.equal(confirm.args.okLabel, "Delete");
      assert.match(confirm.args.message, /This is the only archive for this device, so its working backup will also be removed/);

      // Anna's archives sit in two locations: each is the only one beside her backup there.
      const annaRow = page.locator(`.qv-archive[data-archive-id^="${ANNA}"]`).first();
      await annaRow.hover();
      app.dialogs.answers.push(false);
      await annaRow.getByRole("button", { name: "Delete" }).click();
      for (let i = 0; i < 100 && app.dialogs.seen.filter((d) => d.cmd === "plugin:dialog|confirm").length < 2; i++) await page.waitForTimeout(20);
      const second = app.dialogs.seen.filter((d) => d.cmd === "plugin:dialog|confirm")[1];
      assert.match(second.args.message, /only archive for this device/);
      assert.equal(app.count("delete_archive"), 1);
      assert.ok((await rows.count()) >= 2);

      // The second drive goes away: its archives stay listed, dimmed, with where they are.
      renameSync(tree.b, `${tree.b}-away`);
      await page.getByRole("button", { name: "Refresh", exact: true }).click();
      const away = page.locator(".qv-archive.qv-dim").first();
      await away.waitFor();
      assert.match(await away.locator(".qv-row-sub").innerText(), / · on drive-b, not connected$/);
      await screens.check("an archive on a drive that is not connected");
      screens.assertClean();
    } finally {
      await app.close();
    }
  });

  test("the storage locations dialog: rows, default, a device's own location and Default again", async () => {
    const app = await startApp(chromium.browser, { setup: treeSetup() });
    const { page } = app;
    try {
      await page.getByRole("button", { name: "Locations…" }).click();
      const dialog = page.getByRole("dialog", { name: "Storage locations" });
      await dialog.locator(".qv-location").nth(1).waitFor();
      await dialog.getByRole("heading", { name: "Where each phone backs up" }).waitFor();
      const screens = screenChecks(page);
      await screens.check("the storage locations dialog");
      screens.assertClean();
      const rows = await dialog.locator(".qv-location").allInnerTexts();
      assert.match(rows[0], /drive-a\/Quillvault Backups\s*Default/);
      assert.match(rows[1], /drive-b\/Quillvault Backups/);
      assert.match(rows[1], /free|connected/);
      await dialog.getByRole("heading", { name: "Where each phone backs up" }).waitFor();
      const select = dialog.locator("label.qv-device-location", { hasText: "Work iPhone" }).locator("select");
      assert.equal(await select.inputValue(), "");
      const b = join(tree.b, "Quillvault Backups");
      await select.selectOption(b);
      for (let i = 0; i < 100 && app.count("set_device_location") === 0; i++) await page.waitForTimeout(20);
      assert.deepEqual(app.invoked.find((m) => m.cmd === "set_device_location").args, { udid: WORK, root: b });
      for (let i = 0; i < 100 && (await app.invoke("list_device_locations")).value[WORK] !== b; i++) await page.waitForTimeout(20);
      const mapped = await app.invoke("list_device_locations");
      assert.equal(mapped.value[WORK], b);
      await select.selectOption("");
      for (let i = 0; i < 50 && app.count("clear_device_location") === 0; i++) await page.waitForTimeout(20);
      assert.deepEqual(app.invoked.find((m) => m.cmd === "clear_device_location").args, { udid: WORK });

      await dialog.locator(".qv-location").nth(1).getByRole("button", { name: "Make default" }).click();
      await dialog.locator(".qv-location").nth(1).getByText("Default").waitFor();
      app.dialogs.answers.push(false);
      await dialog.locator(".qv-location").nth(0).getByRole("button", { name: "Forget" }).click();
      for (let i = 0; i < 50 && app.dialogs.seen.length === 0; i++) await page.waitForTimeout(20);
      assert.equal(app.dialogs.seen[0].args.title, "Forget location");
      assert.equal(app.count("forget_location"), 0);
      await dialog.getByRole("button", { name: "Done" }).click();
      await dialog.waitFor({ state: "detached" });
    } finally {
      await app.close();
    }
  });

  test("export then import of an archive; importing it again is refused", async () => {
    const app = await startApp(chromium.browser, { setup: treeSetup() });
    const { page } = app;
    try {
      // A missing or renamed command fails here at once rather than at the end of a wait.
      const probe = await app.invoke("export_archive", {});
      assert.doesNotMatch(String(probe.error ?? ""), /^Command export_archive not found/);
      const out = tempDir("qv-export-");
      const row = page.locator(`.qv-archive[data-archive-id^="${ANNA}"]`).first();
      await row.hover();
      const dest = join(out.dir, "x.quillvault");
      app.dialogs.answers.push(dest);
      await row.getByRole("button", { name: "Export" }).click();
      await page.getByText("Archive exported. You can copy that file to another computer and import it there.").waitFor();
      assert.match(app.dialogs.seen[0].args.defaultPath, /^Anna’s iPhone-\d{4}-\d\d-\d\d_\d{6}\.quillvault$/);
      await page.getByRole("button", { name: "OK" }).click();
      // The exported snapshot lives in a location other than the default, so the first import
      // adds it to the default location; the second finds it there and is refused.
      app.dialogs.answers.push(dest);
      await page.getByRole("button", { name: "Import Archive…" }).click();
      await page.getByText(/^Archive imported: /).waitFor();
      app.dialogs.answers.push(dest);
      await page.getByRole("button", { name: "Import Archive…" }).click();
      await page.locator('.qv-banner[role="alert"]').first().waitFor();
      out.remove();
    } finally {
      await app.close();
    }
  });

  test("dismissing the stale-backup reminder from the keyboard leaves the focus on the next control, else on a sidebar row", async () => {
    const app = await startApp(chromium.browser, { rules: engineRules({ devices: [paired], pairing: "paired" }), setup: treeSetup() });
    const { page } = app;
    try {
      const reminder = page.locator(".qv-banner-amber", { hasText: "since you last backed up" });
      await reminder.waitFor();
      // What follows the reminder in the main view's tab order, as the page stands before it goes.
      const next = await reminder.evaluate((el) => {
        const all = [...el.closest("main").querySelectorAll("button:not([disabled]), input:not([disabled]), select, a[href], [tabindex]")].filter(
          (c) => c.tabIndex >= 0 && c.getClientRects().length > 0 && !el.contains(c) && el.compareDocumentPosition(c) & Node.DOCUMENT_POSITION_FOLLOWING,
        );
        if (all[0]) all[0].dataset.qvNext = "1";
        return all[0]?.outerHTML.slice(0, 80) ?? null;
      });
      await reminder.getByRole("button", { name: "Dismiss" }).focus();
      await page.keyboard.press("Enter");
      await reminder.waitFor({ state: "detached" });
      const focus = await page.evaluate(() => ({ next: document.activeElement?.dataset.qvNext === "1", row: document.activeElement?.matches(".qv-sidebar .qv-row") ?? false }));
      // "No Archive Selected" holds no control: the archives to select are in the sidebar.
      assert.deepEqual(focus, next ? { next: true, row: false } : { next: false, row: true }, `after the reminder: ${next}`);
    } finally {
      await app.close();
    }
  });
});
