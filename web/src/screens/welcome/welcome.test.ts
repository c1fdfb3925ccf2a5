import { describe, expect, test } from "vitest";
import type { Outcome } from "../../bridge";
import type { DeviceInfo } from "../../bridge/records";
import { deferred } from "../../testSupport";
import { createMainController, type Call } from "../main/mainState";
import { dev } from "../main/testRecords";
import { downloadBar, problemReportUrl, readyText, selectedDevice, showsWelcome, welcomeStep } from "./welcomeModel";
import { createWelcome } from "./welcomeState";

const storage = (missing: boolean) => ({ path: "/home/u/Quillvault Backups", missing, free_bytes: 1 });

describe("when the welcome screen shows", () => {
  const base = { forced: false, onboarded: false, initialLoadDone: true, archives: 0, known: 0, storage: null };
  test.each([
    ["a first launch with no storage chosen", {}, true],
    ["before the first loads finish", { initialLoadDone: false }, false],
    ["once onboarded", { onboarded: true }, false],
    ["with archives", { archives: 1 }, false],
    ["with a known backup only", { known: 1 }, false],
    ["with the storage drive missing", { storage: storage(true) }, false],
    ["with storage present", { storage: storage(false) }, true],
    ["forced by the menu, whatever else holds", { forced: true, onboarded: true, archives: 3, storage: storage(true) }, true],
  ])("%s", (_name, patch, shown) => {
    expect(showsWelcome({ ...base, ...patch })).toBe(shown);
  });
});

describe("the selected device and the step", () => {
  const a = dev("A", { paired: true, name: "Anna" });
  const b = dev("B", { paired: true, connection: "network" });
  const u = dev("U");
  test.each<[string, DeviceInfo[], string | null, string | null, number]>([
    ["nothing connected", [], null, null, 1],
    ["only an untrusted phone", [u], null, null, 2],
    ["the untrusted one first: the first paired is chosen", [u, a], null, "A", 3],
    ["the chosen one while still paired", [a, b], "B", "B", 3],
    ["the chosen one unplugged: back to the first paired", [a], "B", "A", 3],
    ["the chosen one no longer trusted", [a, { ...b, paired: false }], "B", "A", 3],
  ])("%s", (_name, devices, chosen, selected, step) => {
    const d = selectedDevice(devices, chosen);
    expect(d?.udid ?? null).toBe(selected);
    expect(welcomeStep(devices, d)).toBe(step);
  });
});

describe("the step 3 text", () => {
  const usb = dev("A", { paired: true, name: "Anna" });
  const generic = "Click Back Up & Archive below. The first backup can take a while; every one after it is incremental and quick.";
  test.each([
    ["a first backup over USB", usb, { device_used_bytes: 50e9, free_bytes: 1, first_backup: true }, "Anna holds about 46.6 GB, so the first backup takes about 40 minutes."],
    ["over Wi-Fi, at the slower rate", { ...usb, connection: "network" as const }, { device_used_bytes: 50e9, free_bytes: 1, first_backup: true }, "takes about 3 hours."],
    ["nameless", { ...usb, name: null }, { device_used_bytes: 1e9, free_bytes: 1, first_backup: true }, "Your device holds about"],
    ["not a first backup", usb, { device_used_bytes: 50e9, free_bytes: 1, first_backup: false }, generic],
    ["nothing used", usb, { device_used_bytes: 0, free_bytes: 1, first_backup: true }, generic],
    ["no estimate", usb, null, generic],
  ])("%s", (_name, device, estimate, part) => {
    expect(readyText(device, estimate)).toContain(part);
  });
});

describe("the download bar", () => {
  test.each([
    ["an unknown total", { downloaded: 3_355_443, total: null }, 35, "Downloading… 3 MB"],
    ["a total of 0", { downloaded: 2048, total: 0 }, 35, "Downloading… 2 KB"],
    ["a known total, rounded", { downloaded: 1_048_576, total: 3_145_728 }, 33, "Downloading… 33% · 1 MB of 3 MB"],
    ["more than the total, capped", { downloaded: 4_194_304, total: 3_145_728 }, 100, "Downloading… 100% · 4 MB of 3 MB"],
  ])("%s", (_name, p, percent, text) => {
    expect(downloadBar(p)).toEqual({ percent, text });
  });
});

describe("the problem report", () => {
  const decode = (url: string) => {
    const m = /^mailto:([^?]+)\?subject=([^&]*)&body=(.*)$/.exec(url)!;
    return { to: m[1], subject: decodeURIComponent(m[2]), body: decodeURIComponent(m[3]) };
  };
  test("with an answer and an error shown", () => {
    const r = decode(problemReportUrl("help@example.org", { name: "Quillvault", version: "1.1.0" }, "Disk & full? 100%"));
    expect(r).toEqual({
      to: "help@example.org",
      subject: "Quillvault problem report (v1.1.0, Linux)",
      body: "What happened:\n\n\nWhat I expected:\n\n\n---\nQuillvault 1.1.0 on Linux\nLast error shown: Disk & full? 100%",
    });
  });
  test("without an answer and without an error", () => {
    const url = problemReportUrl("help@example.org", null, null);
    // Subject and body are each one URI component: nothing in them ends the query early.
    expect(url).not.toMatch(/[ \n]/);
    const r = decode(url);
    expect(r.subject).toBe("Quillvault problem report (v?, Linux)");
    expect(r.body.split("\n").slice(-2)).toEqual(["Quillvault unknown on Linux", "Last error shown: none"]);
  });
});

// The root's state against a fake backend.
function rig(handlers: Record<string, (args: Record<string, unknown>) => Outcome<unknown, unknown> | Promise<Outcome<unknown, unknown>>> = {}) {
  const calls: string[] = [];
  const call = (async (cmd: string, args: Record<string, unknown>) => {
    calls.push(cmd);
    const h = handlers[cmd];
    if (h) return h(args);
    if (cmd.startsWith("list_")) return { ok: true, value: cmd === "list_device_locations" ? {} : [] };
    return { ok: true, value: null };
  }) as unknown as Call;
  const c = createMainController({
    call,
    timer: { setTimeout: () => 0, clearTimeout: () => {}, setInterval: () => 0, clearInterval: () => {} },
    visible: () => true,
  });
  const opened: string[] = [];
  let marked = 0;
  const w = createWelcome(c, {
    open: async (url) => opened.push(url),
    onboarded: () => false,
    markOnboarded: () => void marked++,
    reportAddress: "help@example.org",
  });
  return { c, w, calls, opened, marked: () => marked };
}
const ok = (value: unknown) => ({ ok: true as const, value });
const settle = () => new Promise((r) => setTimeout(r, 0));
const update = { version: "1.2.0", notes: "Faster.", date: null };

describe("menu routing", () => {
  test.each([
    ["check-updates: an update", ok(update), null, update],
    ["check-updates: none", ok(null), "You're up to date.", null],
    ["check-updates: a failure", { ok: false as const, error: "offline" }, "Couldn't check for updates right now. Please try again later.", null],
  ])("%s", async (_name, answer, notice, found) => {
    const gate = deferred<Outcome<unknown, unknown>>();
    const { c, w } = rig({ check_for_update: () => gate.promise });
    w.onMenu("check-updates");
    expect(c.store.get().notice).toBe("Checking for updates…");
    gate.resolve(answer);
    await settle();
    expect(c.store.get().notice).toBe(notice);
    expect(w.store.get().update).toEqual(found);
  });

  test("check-updates brings a dismissed update back", async () => {
    const { w } = rig({ check_for_update: () => ok(update) });
    await w.checkAtStart();
    w.dismiss();
    expect(w.store.get().update).toBeNull();
    w.onMenu("check-updates");
    await settle();
    expect(w.store.get().update).toEqual(update);
  });

  const anna = dev("A", { paired: true, name: null });
  test.each([
    ["a paired device and storage", {}, { udid: "A", name: "iOS device" }],
    ["storage not loaded yet", { storage: null }, null],
    ["the storage drive missing", { storage: storage(true) }, null],
    ["a backup running", { backingUp: "A" }, null],
    ["an archive being saved", { archiving: true }, null],
    ["nothing paired", { devices: [dev("U")] }, null],
  ])("backup with %s", (_name, patch, preBackup) => {
    const { c, w } = rig();
    c.set({ devices: [anna], storage: storage(false), ...patch });
    w.onMenu("backup");
    expect(c.store.get().preBackup).toEqual(preBackup);
  });

  test("refresh does nothing while a backup runs; the other root items", async () => {
    const { c, w, calls } = rig();
    c.set({ backingUp: "A" });
    w.onMenu("refresh");
    expect(calls).not.toContain("list_devices");
    c.set({ backingUp: null });
    w.onMenu("refresh");
    expect(calls).toContain("list_devices");
    w.onMenu("ai-settings");
    w.onMenu("show-welcome");
    w.onMenu("print");
    expect(c.store.get().aiSettingsOpen).toBe(true);
    expect(w.store.get().forced).toBe(true);
  });

  test.each([
    ["the error banner's text first", { error: "__QV_ENCRYPTED_LOCKED__", backupError: { kind: "Unknown", message: "Engine died.", retryable: false } }, "That backup is encrypted. Open it and enter the backup password first."],
    ["else the backup error", { backupError: { kind: "Unknown", message: "Engine died.", retryable: false } }, "Engine died."],
    ["else none", {}, "none"],
  ])("report-problem names %s", async (_name, patch, shown) => {
    const { c, w, opened } = rig({ app_info: () => ok({ name: "Quillvault", version: "1.1.0" }) });
    c.set(patch);
    w.onMenu("report-problem");
    await settle();
    expect(opened).toHaveLength(1);
    expect(decodeURIComponent(opened[0].split("&body=")[1])).toMatch(new RegExp(`Last error shown: ${shown.replace(/[.?]/g, "\\$&")}$`));
  });
});

describe("installing", () => {
  test("progress while installing; a failure clears it and says why", async () => {
    const gate = deferred<Outcome<unknown, unknown>>();
    const { c, w } = rig({ install_update: () => gate.promise });
    w.onProgress({ downloaded: 5, total: 10 });
    expect(w.store.get().progress).toBeNull();
    void w.install();
    expect(w.store.get()).toMatchObject({ installing: true, progress: { downloaded: 0, total: null } });
    w.onProgress({ downloaded: 5, total: 10 });
    expect(w.store.get().progress).toEqual({ downloaded: 5, total: 10 });
    gate.resolve({ ok: false, error: "the signature does not match" });
    await settle();
    expect(w.store.get()).toMatchObject({ installing: false, progress: null });
    expect(c.store.get().error).toBe("Couldn't install the update: the signature does not match");
  });

  test("finishing the welcome marks this computer onboarded and ends a forced welcome", () => {
    const { w, marked } = rig();
    w.set({ forced: true });
    w.finish();
    expect(w.store.get()).toMatchObject({ onboarded: true, forced: false });
    expect(marked()).toBe(1);
  });
});
