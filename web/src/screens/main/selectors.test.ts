import { describe, expect, test } from "vitest";
import type { ArchiveInfo, DeviceInfo, KnownBackup, StorageInfo } from "../../bridge/records";
import {
  archiveButton,
  archivesBesideIt,
  backupAndArchiveButton,
  deviceKeys,
  deviceTree,
  encryptionBadge,
  errorBannerText,
  exportFileName,
  importButton,
  opensEncrypted,
  showsLatestSync,
  staleReminders,
  storageSummary,
  trustBadgeLabel,
  verifyOutcome,
  verifyPercent,
  wifiBadge,
  type ArchiveBusy,
} from "./selectors";
import { dev } from "./testRecords";

const known = (udid: string, o: Partial<KnownBackup> = {}): KnownBackup => ({
  udid,
  device_name: null,
  product_type: null,
  product_version: null,
  last_backup_date_ms: null,
  encrypted: false,
  connected: true,
  ...o,
});
const arch = (udid: string, created: number, o: Partial<ArchiveInfo> = {}): ArchiveInfo => ({
  id: `${udid}@${created}`,
  udid,
  timestamp: "2025-01-31_142233",
  created_ms: created,
  message_count: 10,
  conversation_count: null,
  visible_message_count: null,
  file_count: 1,
  total_bytes: 1000,
  encrypted: false,
  location: "/media/a/Quillvault Backups",
  connected: true,
  ...o,
});
const DAY = 86_400_000;
const NOW = 1_800_000_000_000;
const storage: StorageInfo = { path: "/home/u/Quillvault Backups", missing: false, free_bytes: 5 };

describe("deviceTree", () => {
  test("devices first, then known-only, then archive-only udids; names by precedence; archives newest first", () => {
    const tree = deviceTree(
      [dev("D1", { name: "Phone" }), dev("D2")],
      [known("D2", { device_name: "From backup" }), known("K1", { device_name: "Old" }), known("K1", { device_name: "Newer" }), known("D1", { device_name: "Ignored" })],
      [arch("A1", 1), arch("D1", 5), arch("A1", 9), arch("D1", 7)],
    );
    expect(tree.map((e) => [e.udid, e.name, e.device !== null, e.known?.device_name ?? null, e.archives.map((a) => a.created_ms)])).toEqual([
      ["D1", "Phone", true, "Ignored", [7, 5]],
      ["D2", "From backup", true, "From backup", []],
      ["K1", "Newer", false, "Newer", []],
      ["A1", "Unknown device", false, null, [9, 1]],
    ]);
  });
});

describe("staleReminders", () => {
  const paired = dev("P", { paired: true, name: "Anna" });
  const cases: [string, Partial<{ storage: StorageInfo | null; dismissed: string[]; backingUp: string | null; age: number; device: DeviceInfo[] }>, number[]][] = [
    ["31 days old gives 31", { age: 31 * DAY + 5 }, [31]],
    ["exactly 30 days is not stale", { age: 30 * DAY }, []],
    ["30 days and a millisecond counts 30", { age: 30 * DAY + 1 }, [30]],
    ["none while the storage is missing", { age: 40 * DAY, storage: { ...storage, missing: true } }, []],
    ["dismissed", { age: 40 * DAY, dismissed: ["P"] }, []],
    ["being backed up", { age: 40 * DAY, backingUp: "P" }, []],
    ["another device backed up", { age: 40 * DAY, backingUp: "X" }, [40]],
    ["unpaired device", { age: 40 * DAY, device: [dev("P")] }, []],
    ["not connected", { age: 40 * DAY, device: [] }, []],
    ["no storage loaded still reminds", { age: 40 * DAY, storage: null }, [40]],
  ];
  test.each(cases)("%s", (_name, o, days) => {
    const tree = deviceTree(o.device ?? [paired], [], [arch("P", NOW - (o.age ?? 0)), arch("P", NOW - 100 * DAY)]);
    const got = staleReminders(tree, o.storage === undefined ? storage : o.storage, new Set(o.dismissed ?? []), o.backingUp ?? null, NOW);
    expect(got.map((r) => r.days)).toEqual(days);
  });
});

test("deviceKeys compares only udid, paired and connection, in any order", () => {
  const a = [dev("1", { name: "A" }), dev("2", { paired: true })];
  const b = [dev("2", { paired: true, name: "renamed" }), dev("1", { name: "B" })];
  expect(deviceKeys(a)).toBe(deviceKeys(b));
  expect(deviceKeys(a)).not.toBe(deviceKeys([dev("1"), dev("2", { paired: true, connection: "network" })]));
});

describe("backupAndArchiveButton", () => {
  const p = dev("P", { paired: true, name: "Anna" });
  const cases: [string, DeviceInfo[], StorageInfo | null, string | null, boolean, string, boolean, string][] = [
    ["no storage", [p], null, null, false, "Back Up & Archive: Anna", true, "Choose where archives are stored first (bottom left)"],
    ["missing storage", [p], { ...storage, missing: true }, null, false, "Back Up & Archive: Anna", true, "Your archive drive isn't connected. Reconnect it, then Refresh"],
    ["paired", [dev("U"), p], storage, null, false, "Back Up & Archive: Anna", false, "Back up Anna and save a new archive"],
    ["nameless paired", [dev("P", { paired: true })], storage, null, false, "Back Up & Archive", false, "Back up iOS device and save a new archive"],
    ["only unpaired", [dev("U")], storage, null, false, "Back Up & Archive", true, "Connect your iOS device via USB and tap Trust on it"],
    ["backup running", [p], storage, "P", false, "Back Up & Archive: Backing up…", true, "Back up Anna and save a new archive"],
    ["archive being saved", [p], storage, null, true, "Back Up & Archive: Anna", true, "Back up Anna and save a new archive"],
  ];
  test.each(cases)("%s", (_n, devices, st, backingUp, archiving, label, disabled, title) => {
    expect(backupAndArchiveButton(devices, { storage: st, backingUp, archiving })).toEqual({ label, disabled, title });
  });
});

describe("archive row buttons", () => {
  const a = arch("P", 5);
  const idle: ArchiveBusy = { backingUp: null, exporting: null, verifying: null, deleting: null, verifyProgress: null };
  const cases: [string, "export" | "verify" | "delete", Partial<ArchiveBusy>, Partial<ArchiveInfo>, boolean, string | null, string][] = [
    ["export idle", "export", {}, {}, false, null, "Export this archive as a portable file"],
    ["export of this one", "export", { exporting: a.id }, {}, true, "…", "Export this archive as a portable file"],
    ["export of another leaves it enabled", "export", { exporting: "x" }, {}, false, null, "Export this archive as a portable file"],
    ["export while a backup runs", "export", { backingUp: "Q" }, {}, true, null, "Can't export while a backup is running"],
    ["export not connected", "export", {}, { connected: false }, true, null, "Export this archive as a portable file"],
    ["verify of another disables every verify", "verify", { verifying: "x" }, {}, true, null, "Check this archive for corruption (bit-rot)"],
    ["verify without progress", "verify", { verifying: a.id }, {}, true, "…", "Check this archive for corruption (bit-rot)"],
    ["verify with progress", "verify", { verifying: a.id, verifyProgress: { id: a.id, done: 1, total: 3 } }, {}, true, "33%", "Check this archive for corruption (bit-rot)"],
    ["verify progress of another id", "verify", { verifying: a.id, verifyProgress: { id: "x", done: 1, total: 3 } }, {}, true, "…", "Check this archive for corruption (bit-rot)"],
    ["verify while a backup runs", "verify", { backingUp: "Q" }, {}, true, null, "Can't verify while a backup is running"],
    ["delete of this one", "delete", { deleting: a.id }, {}, true, "…", "Delete this archive"],
    ["delete while a backup runs", "delete", { backingUp: "Q" }, {}, true, null, "Can't delete while a backup is running"],
  ];
  test.each(cases)("%s", (_n, action, busy, o, disabled, busyText, title) => {
    expect(archiveButton(action, { ...a, ...o }, { ...idle, ...busy })).toEqual({ disabled, busyText, title });
  });

  test.each([
    [{ id: "a", done: 0, total: 0 }, null],
    [{ id: "a", done: null as unknown as number, total: 10 }, null],
    [{ id: "a", done: 5, total: null as unknown as number }, null],
    [{ id: "a", done: 2, total: 3 }, "67%"],
    [{ id: "a", done: 10, total: 10 }, "100%"],
    [null, null],
  ])("verifyPercent(%j) is %j, never null%% or NaN%%", (p, want) => {
    expect(verifyPercent("a", p)).toBe(want);
  });
});

test("the only-archive count is per device and per location", () => {
  const a = arch("P", 1, { location: "/a" });
  const all = [a, arch("P", 2, { location: "/b" }), arch("Q", 3, { location: "/a" })];
  expect(archivesBesideIt(a, all)).toBe(1);
  expect(archivesBesideIt(a, [...all, arch("P", 4, { location: "/a" })])).toBe(2);
});

test.each([
  ["My iPhone", "2025-01-31_142233", "My iPhone-2025-01-31_142233.quillvault"],
  ["a/b:c", "2025-01-31_142233", "a-b-c-2025-01-31_142233.quillvault"],
  ['x\\y*z?"<>|', "2025 01.31", "x-y-z------2025-01-31.quillvault"],
  // The stamp and the extension take 29 bytes; 75 characters of 3 bytes fill the 226 left.
  ["長".repeat(200), "2025-01-31_142233", `${"長".repeat(75)}-2025-01-31_142233.quillvault`],
])("exportFileName(%j, %j)", (name, stamp, want) => {
  expect(exportFileName(name, stamp)).toBe(want);
  expect(new Blob([want]).size).toBeLessThanOrEqual(255);
});

describe("verifyOutcome", () => {
  test.each([
    [{ ok: true, has_baseline: false, checked: 0, changed: [], missing: [] }, { notice: "This archive was made before integrity checks existed, so there's no baseline to compare against. Archives created from now on record one automatically." }],
    [{ ok: true, has_baseline: true, checked: 1500, changed: [], missing: [] }, { notice: "Archive intact. Verified 1,500 files against the record from when it was created, all unchanged." }],
    [{ ok: false, has_baseline: true, checked: 1500, changed: ["a", "b"], missing: ["c"] }, { error: "Integrity problem in this archive: 2 changed, 1 missing of 1,500 files. The drive may be failing or the archive was altered. If the source device is still available, back it up again to make a fresh archive." }],
    [{ ok: false, has_baseline: true, checked: 4, changed: [], missing: ["c"] }, { error: "Integrity problem in this archive: 1 missing of 4 files. The drive may be failing or the archive was altered. If the source device is still available, back it up again to make a fresh archive." }],
  ])("%j", (r, want) => expect(verifyOutcome(r)).toEqual(want));
});

test.each([
  ["no known backup", null, [], false],
  ["known, no archive", 0, [], true],
  ["null date, no archive", null, [], true],
  ["newer than the newest archive", 11, [10, 3], true],
  ["equal", 10, [10], false],
  ["older", 9, [10], false],
  ["null date with an archive", -1, [10], false],
])("Latest sync row: %s", (_n, date, created, want) => {
  const k = date === null && _n === "no known backup" ? [] : [known("P", { last_backup_date_ms: date === -1 ? null : date })];
  const [e] = deviceTree([dev("P")], k, created.map((c) => arch("P", c)));
  expect(showsLatestSync(e)).toBe(want);
});

test("badges, trust labels, import button and the locked sentinel", () => {
  expect([undefined, true, false].map((v) => encryptionBadge(v, false).title)).toEqual([
    "Backup encryption settings",
    "Backups are encrypted. Click to manage",
    "Backups are not encrypted. Click to turn on",
  ]);
  expect(encryptionBadge(true, true)).toEqual({ disabled: true, label: "Encrypted", title: "Can't change encryption while a backup is running" });
  const usb = dev("P", { paired: true });
  expect(wifiBadge(undefined, usb, false)).toEqual({ disabled: true, label: "Wi-Fi backups off", title: "Checking Wi-Fi backup setting…" });
  expect(wifiBadge(true, usb, false)).toEqual({ disabled: false, label: "Wi-Fi backups allowed", title: "Wi-Fi backups are allowed. Click to turn off" });
  expect(wifiBadge(false, usb, false).title).toBe("Wi-Fi backups are off. Click to allow");
  expect(wifiBadge(true, { ...usb, connection: "network" }, false)).toEqual({ disabled: true, label: "Wi-Fi backups allowed", title: "Connect with a USB cable to change Wi-Fi backups" });
  expect(wifiBadge(true, usb, true).title).toBe("Can't change Wi-Fi backups while a backup is running");
  expect((["locked", "denied", "prompt", "unknown", "paired"] as const).map(trustBadgeLabel)).toEqual(["Unlock", "Replug", "Tap Trust", "Tap Trust", "Tap Trust"]);
  expect(importButton(null, false, null)).toEqual({ disabled: true, title: "Choose a storage folder first" });
  expect(importButton({ ...storage, missing: true }, false, null)).toEqual({ disabled: true, title: "Your archive drive isn't connected" });
  expect(importButton(storage, false, null)).toEqual({ disabled: false, title: "Import an archive exported from another computer" });
  expect(importButton(storage, true, null).disabled).toBe(true);
  expect(errorBannerText("__QV_ENCRYPTED_LOCKED__")).toBe("That backup is encrypted. Open it and enter the backup password first.");
});

test("the archive browser opens encrypted from the last saved archive, the archive, then the live backup", () => {
  const enc = arch("P", 1, { encrypted: true });
  expect(opensEncrypted("P@9", "P@9", [], [])).toBe(true);
  expect(opensEncrypted(enc.id, null, [enc], [known("P", { encrypted: false })])).toBe(true);
  expect(opensEncrypted("P", null, [enc], [known("P", { encrypted: false }), known("P", { encrypted: true })])).toBe(true);
  expect(opensEncrypted("Q", null, [enc], [])).toBe(false);
});

// The storage footer's counts line; `size` stands in for the byte size label.
test.each([
  ["no archives", [], storage, null],
  ["no archives and no storage", [], null, null],
  ["one archive", [arch("A", 1)], storage, "1 archive · 1000 B · 5 B free"],
  ["free space unknown", [arch("A", 1), arch("B", 2, { total_bytes: 2500 })], { ...storage, free_bytes: null }, "2 archives · 3500 B"],
] as [string, ArchiveInfo[], StorageInfo | null, string | null][])("storage summary: %s", (_name, archives, st, want) => {
  expect(storageSummary(archives, st, (n) => `${n} B`)).toBe(want);
});
