// The backup flow in Chromium against the real backend (qv-dev serve) and the fake backup
// engine, paced by the test through gate files: a first backup with its progress, a passcode
// note and the new archive opened; Cancel; a full disk and "Try again"; an encrypted device
// asked for its password. One backend serves every case, in order. Screenshots of the dialog,
// the progress panel and the failure banner, light and dark, go to build/screenshots/backup.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { launch, tempDir } from "./harness.mjs";
import { ANNA, WORK, engineRules, startApp } from "./main_app.mjs";

const ROOT = new URL("../..", import.meta.url).pathname;
const SHOTS = join(ROOT, "build/screenshots/backup");
const CACHE = process.env.QV_FIXTURE_CACHE ?? join(ROOT, "build/fixture-cache");

const anna = { UniqueDeviceID: ANNA, ConnectionType: "USB", DeviceName: "Anna’s iPhone" };
const work = { UniqueDeviceID: WORK, ConnectionType: "USB", DeviceName: "Work Phone" };

let chromium;
let work_dir;
let storage;
let templates;
let app;
let gates = 0;

// A backup of `scenario` for the engine to write as the device's backup.
function template(scenario, udid) {
  const out = join(work_dir.dir, `template-${scenario}`);
  execFileSync(join(ROOT, "tests/fixtures/qv-fixture"), ["--scenario", scenario, "--udid", udid, "--out", out], {
    stdio: "ignore",
    env: { ...process.env, QV_FIXTURE_CACHE: CACHE },
  });
  return out;
}
// A file the engine waits for; open() lets it go on.
function gate() {
  const path = join(work_dir.dir, `gate-${++gates}`);
  return { path, open: () => writeFileSync(path, "") };
}
const diskUsage = (capacity, available) => [
  { args: ["lockdown", "get", "--udid", "*", "--domain", "com.apple.disk_usage", "--key", "TotalDataCapacity"], replies: [{ stdout: `${capacity}\n` }] },
  { args: ["lockdown", "get", "--udid", "*", "--domain", "com.apple.disk_usage", "--key", "TotalDataAvailable"], replies: [{ stdout: `${available}\n` }] },
];
// The device queries for both phones (the work phone encrypts), the disk usage and the backup.
function rules({ devices = [anna, work], usage = diskUsage(2_000_000_000, 1_000_000_000), backups }) {
  const encryptsWork = {
    args: ["lockdown", "get", "--udid", WORK, "--domain", "com.apple.mobile.backup", "--key", "WillEncrypt"],
    replies: [{ json: true }],
  };
  return [encryptsWork, ...usage, { args: ["backup2", "backup", "*"], replies: backups }, ...engineRules({ devices, pairing: "paired" })];
}

const page = () => app.page;
const banner = (kind) => page().locator(`.qv-banner-${kind}`);
const panel = () => page().locator(".qv-backup-panel");
const section = (name) => page().locator("section.qv-device", { has: page().locator(".qv-device-name", { hasText: name }) });
async function shot(name) {
  mkdirSync(SHOTS, { recursive: true });
  for (const theme of ["light", "dark"]) {
    await page().evaluate((dark) => {
      document.documentElement.classList.toggle("dark", dark);
      document.documentElement.style.colorScheme = dark ? "dark" : "light";
    }, theme === "dark");
    await page().screenshot({ path: join(SHOTS, `${name}-${theme}.png`) });
  }
  await page().evaluate(() => {
    document.documentElement.classList.remove("dark");
    document.documentElement.style.colorScheme = "light";
  });
}
// Waits (bounded) for a condition of the test's own records.
async function until(cond, what) {
  for (let i = 0; i < 200 && !cond(); i++) await page().waitForTimeout(25);
  assert.ok(cond(), what);
}
const textOf = async (locator) => (await locator.innerText()).replace(/\s+/g, " ").trim();

before(async () => {
  chromium = await launch();
  work_dir = tempDir("qv-backup-flow-");
  storage = join(work_dir.dir, "storage");
  mkdirSync(storage);
  templates = { modern: template("modern", ANNA), encrypted: template("encrypted", WORK) };
  app = await startApp(chromium.browser, {
    rules: rules({ backups: [{}] }),
    setup: [["set_storage_dir", { dir: storage }]],
  });
});
after(async () => {
  await app?.close();
  await chromium?.close();
  work_dir?.remove();
});

describe("the backup flow", () => {
  test("a first backup: the pre-backup dialog, progress, a passcode note, and the new archive opened", async () => {
    const [started, noted, resumed] = [gate(), gate(), gate()];
    app.setRules(rules({
      backups: [{
        steps: [
          { progress: [10, 45] },
          { wait_file: started.path },
          { log: [["WARNING", "Please enter the device passcode to continue the backup"]] },
          { wait_file: noted.path },
          { log: [["INFO", "Device passcode prompt dismissed"]] },
          { progress: [80, 100] },
          { stderr: "\n" },
          { wait_file: resumed.path },
        ],
        backup: { from: templates.modern },
      }],
    }));
    const header = page().locator(".qv-nav-backup");
    await page().waitForFunction(() => !document.querySelector(".qv-nav-backup")?.disabled);
    assert.equal(await header.innerText(), "Back Up & Archive: Anna’s iPhone");
    await header.click();
    let dialog = page().getByRole("dialog", { name: "Back up Anna’s iPhone" });
    await dialog.getByText("This backup will NOT be encrypted").waitFor();
    assert.equal(await dialog.getByRole("heading").innerText(), "Back Up Anna’s iPhone");
    await shot("01-prebackup");

    // Changing encryption closes it; closing the encryption dialog brings a fresh one back,
    // which asks the device again.
    const asked = app.count("get_backup_encryption");
    await dialog.getByRole("button", { name: "Change encryption (device-wide setting)…" }).click();
    const encryption = page().getByRole("dialog", { name: "Backup encryption for Anna’s iPhone" });
    await encryption.getByRole("button", { name: "Cancel" }).click();
    dialog = page().getByRole("dialog", { name: "Back up Anna’s iPhone" });
    await dialog.getByText("This backup will NOT be encrypted").waitFor();
    await until(() => app.count("get_backup_encryption") >= asked + 2, "the encryption dialog and the fresh pre-backup dialog each asked");

    // A double click starts one run.
    await dialog.getByRole("button", { name: "Back Up & Archive" }).dblclick();
    await panel().getByText(/^Syncing from Anna’s iPhone: (10|45)%$/).waitFor();
    assert.equal(await header.innerText(), "Back Up & Archive: Backing up…");
    assert.equal(await header.isDisabled(), true);
    assert.equal(await section("Anna’s iPhone").getByRole("button", { name: "Backing up…" }).isDisabled(), true);
    await page().getByRole("heading", { name: "Backing Up…" }).waitFor();
    await page().getByText("Quillvault is copying about 954 MB from your device. This first backup usually takes about 5 minutes; later backups copy only what changed. You can keep using the app.").waitFor();
    await panel().getByText("First backup: about 954 MB to copy, usually about 5 minutes. Only this first one is slow; later backups copy just what changed.").waitFor();
    await panel().locator('[role="progressbar"]').waitFor();
    assert.match(await textOf(panel().locator(".qv-backup-times")), /^Elapsed \d+s ~\d+s left$/);
    await shot("02-progress");

    started.open();
    await panel().getByText("Enter your device passcode on the device to continue the backup.").waitFor();
    assert.equal(await textOf(panel().locator(".qv-backup-title")), "Syncing from Anna’s iPhone…");
    await panel().locator(".qvl-progress-indeterminate").waitFor();
    await shot("03-note");

    noted.open();
    await panel().getByText("Finishing the sync…").waitFor();
    assert.equal(await panel().getByRole("button", { name: "Cancel" }).count(), 0);
    await panel().getByText("finishing up…").waitFor();

    resumed.open();
    await banner("green").getByText(/^Backed up: saved a new archive \(.+, \d+ (KB|MB)\)\.$/).waitFor();
    const selected = page().locator(".qv-archive.qv-selected");
    await selected.waitFor();
    const id = await selected.getAttribute("data-archive-id");
    assert.match(id, new RegExp(`^${ANNA}@\\d{4}-\\d{2}-\\d{2}_\\d{6}$`));
    assert.equal(await page().locator(".qv-view-slot").getAttribute("data-view-backup-id"), id);
    assert.equal(app.count("run_backup"), 1);
    assert.equal(await panel().count(), 0);
  });

  test("Cancel over Wi-Fi: asked first, then Cancelling…, a notice and no error", async () => {
    app.setRules(rules({
      devices: [{ ...anna, ConnectionType: "Network" }, work],
      backups: [{ progress: [5, 6], hang: true }],
    }));
    await page().getByRole("button", { name: "Refresh" }).click();
    await section("Anna’s iPhone").getByRole("img", { name: "Connected over Wi-Fi" }).waitFor();
    const seen = app.dialogs.seen.length;
    app.dialogs.answers.push(true);
    await section("Anna’s iPhone").getByRole("button", { name: "Back up" }).click();
    await page().getByRole("dialog", { name: "Back up Anna’s iPhone" }).getByRole("button", { name: "Back Up & Archive" }).click();
    await panel().waitFor();
    const asked = app.dialogs.seen.slice(seen);
    assert.equal(asked.length, 1);
    assert.equal(asked[0].args.title, "Backing Up Over Wi-Fi");
    assert.equal(asked[0].args.message.split("\n\n")[0], "Anna’s iPhone is connected over Wi-Fi.");
    await panel().getByText("Follow-up backup: copying only what changed since last time. Usually much quicker than the first.").waitFor();
    await panel().getByText(/^Syncing from Anna’s iPhone: \d+%$/).waitFor();

    await panel().getByRole("button", { name: "Cancel" }).click();
    await banner("green").getByText("Backup cancelled. Partial files were removed.").waitFor();
    assert.equal(await banner("red").count(), 0);
    assert.equal(await panel().count(), 0);
  });

  test("a full disk: the failure banner, and Try again runs again without the dialog", async () => {
    app.setRules(rules({
      backups: [
        { steps: [{ progress: [3] }, { log: [["ERROR", "Not enough disk space"]] }] },
        { steps: [{ progress: [50, 100] }, { stderr: "\n" }], backup: { from: templates.modern } },
      ],
    }));
    await page().getByRole("button", { name: "Refresh" }).click();
    await section("Anna’s iPhone").getByRole("img", { name: "Connected over USB" }).waitFor();
    await section("Anna’s iPhone").getByRole("button", { name: "Back up" }).click();
    await page().getByRole("dialog", { name: "Back up Anna’s iPhone" }).getByRole("button", { name: "Back Up & Archive" }).click();
    const failed = page().locator('[data-backup-error="DiskFull"]');
    await failed.getByText(/^There isn't enough free space to finish this backup\./).waitFor();
    const retry = failed.getByRole("button", { name: "Try again" });
    assert.equal(await retry.getAttribute("title"), "Run the backup again");
    await shot("04-disk-full");

    const runs = app.count("run_backup");
    await retry.click();
    assert.equal(await page().getByRole("dialog").count(), 0);
    await banner("green").getByText(/^Backed up: saved a new archive/).waitFor();
    assert.equal(app.count("run_backup"), runs + 1);
    assert.equal(await failed.count(), 0);
  });

  test("an encrypted device: too little room asked first, then its password; Not now, Archive now, a wrong and a right password", async () => {
    const huge = 1_000_000_000_000_000;
    app.setRules(rules({ usage: diskUsage(huge * 2, huge), backups: [{ steps: [{ progress: [100] }, { stderr: "\n" }], backup: { from: templates.encrypted } }] }));
    const seen = app.dialogs.seen.length;
    app.dialogs.answers.push(true);
    await section("Work Phone").getByRole("button", { name: "Back up" }).click();
    const pre = page().getByRole("dialog", { name: "Back up Work Phone" });
    await pre.getByText("This backup will be encrypted").waitFor();
    await pre.getByText("Its archive is protected by your device's backup password. Nobody can read it without that password.").waitFor();
    await shot("05-prebackup-encrypted");
    await pre.getByRole("button", { name: "Back Up & Archive" }).click();

    const dialog = page().getByRole("dialog", { name: "Save encrypted archive" });
    await dialog.getByText("Work Phone's backup is encrypted, so its archive is too. Enter the backup password to finish saving this archive.").waitFor();
    const asked = app.dialogs.seen.slice(seen);
    assert.deepEqual(asked.map((d) => d.args.title), ["Backup May Not Fit"]);
    assert.match(asked[0].args.message, /^Your device holds about [\d.]+ GB, but the archive location only has [\d.]+ GB free\. The first backup may not fit\.\n\nTo make room:\n• Plug in/);
    // "Not now" leaves the latest sync row, whose "Archive now" asks for the password again.
    await section("Work Phone").getByText("Not archived yet").waitFor();
    await dialog.getByRole("button", { name: "Not now" }).click();
    assert.equal(await dialog.count(), 0);
    const archiveNow = section("Work Phone").getByRole("button", { name: "Archive now" });
    assert.equal(await archiveNow.getAttribute("title"), "Save this backup as a permanent archive");
    await archiveNow.click();
    await dialog.waitFor();

    const field = dialog.getByPlaceholder("Backup password");
    const save = dialog.getByRole("button", { name: "Save Archive" });
    assert.equal(await save.isDisabled(), true);
    await field.fill("not the password");
    await save.click();
    // The unlock's own failure text.
    await dialog.locator(".qv-red", { hasText: "Wrong backup password." }).waitFor();
    await shot("06-password-wrong");
    assert.equal(await dialog.count(), 1, "a wrong password keeps the dialog open");
    await field.fill("password");
    await field.press("Enter");
    await banner("green").getByText("Encrypted archive saved.").waitFor();
    assert.equal(await dialog.count(), 0);
    const selected = page().locator(".qv-archive.qv-selected");
    await selected.waitFor();
    assert.match(await selected.getAttribute("data-archive-id"), new RegExp(`^${WORK}@`));
    await selected.getByRole("img", { name: "Encrypted: password required" }).waitFor();
    assert.equal(await section("Work Phone").getByText("Not archived yet").count(), 0);
  });
});
