import { describe, expect, test } from "vitest";
import type { Outcome } from "../../bridge";
import type { ArchiveInfo, BackupProgress } from "../../bridge/records";
import { deferred } from "../../testSupport";
import { createMainController, type Call, type MainState } from "../main/mainState";
import { dev } from "../main/testRecords";
import { backingUpText, backupFlow, estimateFrom, progressPanel, type FlowDeps } from "./flow";

const progress = (percent: number | null, eta: number | null = 120, elapsed: number | null = 65): BackupProgress => ({
  percent,
  eta_seconds: eta,
  elapsed_seconds: elapsed,
});
const panelState = (p: Partial<Pick<MainState, "progress" | "note" | "archivingPhase" | "estimate">>) => ({
  progress: null,
  note: null,
  archivingPhase: false,
  estimate: null,
  ...p,
});

describe("the progress panel", () => {
  test.each([
    ["no progress yet", {}, "Syncing from Anna…", true, null, null],
    ["a percent", { progress: progress(45.6) }, "Syncing from Anna: 46%", true, 45.6, { elapsed: "Elapsed 1m 5s", right: "~2m 0s left" }],
    ["no eta, no elapsed", { progress: progress(3, null, null) }, "Syncing from Anna: 3%", true, 3, { elapsed: "", right: "estimating…" }],
    ["a note over a percent", { progress: progress(45), note: "Enter your passcode" }, "Syncing from Anna…", true, null, { elapsed: "Elapsed 1m 5s", right: "~2m 0s left" }],
    ["a payload without a percent", { progress: progress(null) }, "Syncing from Anna…", true, null, { elapsed: "Elapsed 1m 5s", right: "~2m 0s left" }],
    ["complete", { progress: progress(100) }, "Finishing the sync…", false, 100, { elapsed: "Elapsed 1m 5s", right: "finishing up…" }],
    ["archiving", { progress: progress(100), archivingPhase: true }, "Archiving…", false, 100, { elapsed: "Elapsed 1m 5s", right: "saving the snapshot…" }],
    ["archiving, no progress", { archivingPhase: true }, "Archiving…", false, null, null],
  ] as const)("%s", (_name, s, title, cancel, bar, times) => {
    const panel = progressPanel(panelState(s), "Anna");
    expect([panel.title, panel.showCancel, panel.bar, panel.times]).toEqual([title, cancel, bar, times]);
  });

  test("a nameless device syncs from 'device'", () => {
    expect(progressPanel(panelState({}), null).title).toBe("Syncing from device…");
  });

  test("the estimate shows only while nothing else speaks", () => {
    const first = { kind: "first" as const, bytes: 50_000_000_000, wifi: true };
    expect(progressPanel(panelState({ estimate: first, progress: progress(10) }), "A").estimate).toBe(
      "First backup: about 46.6 GB to copy over Wi-Fi, usually about 3 hours. Only this first one is slow; later backups copy just what changed.",
    );
    expect(progressPanel(panelState({ estimate: { kind: "followUp" } }), "A").estimate).toBe(
      "Follow-up backup: copying only what changed since last time. Usually much quicker than the first.",
    );
    for (const hidden of [{ note: "n" }, { progress: progress(100) }, { archivingPhase: true }]) {
      expect(progressPanel(panelState({ estimate: first, ...hidden }), "A").estimate).toBeNull();
    }
  });
});

describe("the estimate of a run", () => {
  test.each([
    ["no answer", null, false, null],
    ["a first backup", { device_used_bytes: 1e9, free_bytes: 5e9, first_backup: true }, false, { kind: "first", bytes: 1e9, wifi: false }],
    ["a first backup over Wi-Fi", { device_used_bytes: 1e9, free_bytes: 5e9, first_backup: true }, true, { kind: "first", bytes: 1e9, wifi: true }],
    ["a first backup of unknown size", { device_used_bytes: 0, free_bytes: 5e9, first_backup: true }, false, null],
    ["a follow-up", { device_used_bytes: 0, free_bytes: 0, first_backup: false }, false, { kind: "followUp" }],
  ] as const)("%s", (_name, answer, wifi, expected) => {
    expect(estimateFrom(answer, wifi)).toEqual(expected);
  });

  test("the placeholder never speaks of 0 bytes", () => {
    expect(backingUpText(estimateFrom(null, false))).toBe(
      "Quillvault is copying your device's data. A first backup can take a while. You can keep using the app.",
    );
    expect(backingUpText({ kind: "first", bytes: 50_000_000_000, wifi: false })).toBe(
      "Quillvault is copying about 46.6 GB from your device. This first backup usually takes about 40 minutes; later backups copy only what changed. You can keep using the app.",
    );
  });
});

const archive = (o: Partial<ArchiveInfo> = {}): ArchiveInfo => ({
  id: "U@2026-12-16_120000",
  udid: "U",
  timestamp: "2026-12-16_120000",
  created_ms: 1,
  message_count: 12,
  conversation_count: 2,
  visible_message_count: 10,
  file_count: 3,
  total_bytes: 2_097_152,
  encrypted: false,
  location: "/x",
  connected: true,
  ...o,
});

type Answer = Outcome<unknown, unknown> | Promise<Outcome<unknown, unknown>>;
// A fake backend (answers by command, the lists empty) and dialogs answered from a queue.
function harness(answers: Record<string, (args: Record<string, unknown>) => Answer>, confirms: boolean[] = []) {
  const calls: string[] = [];
  const call = (async (cmd: string, args: Record<string, unknown>) => {
    calls.push(cmd);
    if (answers[cmd]) return answers[cmd](args);
    if (cmd === "run_backup") return fail({ kind: "Cancelled", message: "Backup cancelled.", retryable: true });
    return { ok: true, value: cmd.startsWith("list_") ? [] : null };
  }) as unknown as Call;
  const c = createMainController({ call, timer: { setTimeout, clearTimeout, setInterval, clearInterval }, visible: () => true });
  c.set({ devices: [dev("U", { paired: true, name: "Anna" })] });
  const seen: string[] = [];
  const deps: FlowDeps = {
    confirm: async (_text, o) => {
      seen.push(o?.title ?? "");
      return confirms.shift() ?? false;
    },
    status: { showBusy: () => {}, hide: () => {} },
  };
  return { c, flow: backupFlow(c, deps), calls, seen, count: (cmd: string) => calls.filter((x) => x === cmd).length };
}
const ok = (value: unknown) => ({ ok: true as const, value });
const fail = (error: unknown) => ({ ok: false as const, error });
const space = (used: number, free: number, first = true) => ok({ device_used_bytes: used, free_bytes: free, first_backup: first });

describe("a run", () => {
  test.each([
    ["a new archive", ok({ backup_path: "/b", udid: "U", archive: archive(), archive_error: null }),
      { notice: "Backed up: saved a new archive (2 conversations · 10 messages, 2 MB).", selectedBackup: "U@2026-12-16_120000", lastSavedEncrypted: null }],
    ["a new encrypted archive", ok({ backup_path: "/b", udid: "U", archive: archive({ encrypted: true }), archive_error: null }),
      { selectedBackup: "U@2026-12-16_120000", lastSavedEncrypted: "U@2026-12-16_120000" }],
    ["an encrypted backup without its keys", ok({ backup_path: "/b", udid: "U", archive: null, archive_error: "__QV_ENCRYPTED_LOCKED__" }),
      { passwordTarget: { udid: "U", name: "Anna" }, error: null }],
    ["a failed snapshot", ok({ backup_path: "/b", udid: "U", archive: null, archive_error: "disk says no" }),
      { error: "The device synced, but the archive couldn't be saved: disk says no. Your previous archives are untouched. The next backup retries." }],
    ["a snapshot failed without a text", ok({ backup_path: "/b", udid: "U", archive: null, archive_error: null }),
      { error: "The device synced, but the archive couldn't be saved: unknown error. Your previous archives are untouched. The next backup retries." }],
    ["cancelled", fail({ kind: "Cancelled", message: "Backup cancelled.", retryable: true }),
      { notice: "Backup cancelled. Partial files were removed.", backupError: null }],
    ["a backup error", fail({ kind: "DiskFull", message: "No room.", retryable: true }),
      { backupError: { kind: "DiskFull", message: "No room.", retryable: true }, notice: null }],
    ["a refused call", fail("Invalid device id"), { error: "Invalid device id", backupError: null }],
  ] as const)("%s", async (_name, result, expected) => {
    const h = harness({ estimate_backup_space: () => space(1e9, 1e12), run_backup: () => result });
    h.c.set({ backupError: { kind: "X", message: "old", retryable: true }, selectedBackup: "U" });
    await h.flow.run("U");
    const s = h.c.store.get();
    expect(s).toMatchObject(expected);
    expect([s.backingUp, s.backupFlowBusy, s.progress, s.note, s.estimate, s.lastBackupUdid]).toEqual([null, false, null, null, null, "U"]);
    expect(h.seen).toEqual([]);
  });

  test("counts as running from its start: a second start, even during the space check, starts nothing", async () => {
    const estimate = deferred<Outcome<unknown, unknown>>();
    const running = deferred<Outcome<unknown, unknown>>();
    const h = harness({ estimate_backup_space: () => estimate.promise, run_backup: () => running.promise });
    h.c.set({ selectedBackup: "U" });
    const first = h.flow.run("U");
    await h.flow.run("U");
    expect(h.c.store.get().backupFlowBusy).toBe(true);
    estimate.resolve(ok(null));
    await new Promise((r) => setTimeout(r, 0));
    // No estimate shows as none, and the device's open live backup closes.
    expect(h.c.store.get()).toMatchObject({ backingUp: "U", estimate: null, selectedBackup: null });
    await h.flow.run("U");
    await h.flow.archiveNow("U");
    running.resolve(fail({ kind: "Cancelled", message: "Backup cancelled.", retryable: true }));
    await first;
    expect([h.count("estimate_backup_space"), h.count("run_backup"), h.count("archive_backup")]).toEqual([1, 1, 0]);
    expect(h.c.store.get().backupFlowBusy).toBe(false);
  });

  test("the confirmations: declining one starts nothing", async () => {
    const wifiDevice = (h: ReturnType<typeof harness>) => h.c.set({ devices: [dev("U", { paired: true, connection: "network" })] });
    const declinedWifi = harness({});
    wifiDevice(declinedWifi);
    await declinedWifi.flow.run("U");
    expect([declinedWifi.seen, declinedWifi.count("estimate_backup_space"), declinedWifi.count("run_backup")]).toEqual([["Backing Up Over Wi-Fi"], 0, 0]);

    const declinedFit = harness({ estimate_backup_space: () => space(120e9, 80e9) });
    await declinedFit.flow.run("U");
    expect([declinedFit.seen, declinedFit.count("run_backup"), declinedFit.c.store.get().estimate]).toEqual([["Backup May Not Fit"], 0, null]);

    for (const [answer, asks] of [[space(120e9, 200e9), []], [space(120e9, 80e9, false), []], [fail("no device"), []]] as const) {
      const h = harness({ estimate_backup_space: () => answer });
      await h.flow.run("U");
      expect([h.seen, h.count("run_backup")]).toEqual([asks, 1]);
    }

    const both = harness({ estimate_backup_space: () => space(120e9, 80e9) }, [true, true]);
    wifiDevice(both);
    let estimate: unknown;
    both.c.store.subscribe((s) => s.backingUp && (estimate = s.estimate));
    await both.flow.run("U");
    expect([both.seen, both.count("run_backup"), estimate]).toEqual([["Backing Up Over Wi-Fi", "Backup May Not Fit"], 1, { kind: "first", bytes: 120e9, wifi: true }]);
  });

  test("a cancel that fails goes to the error banner and the button comes back", async () => {
    const h = harness({ cancel_backup: () => fail("nope") });
    await h.flow.cancel();
    expect(h.c.store.get()).toMatchObject({ error: "nope", cancelling: false });
  });
});

describe("Archive now and Save Encrypted Archive", () => {
  test.each([
    ["saved", ok(archive({ encrypted: true })),
      { notice: "Archived 2 conversations · 10 messages (2 MB). This snapshot is kept even after future re-syncs.", selectedBackup: "U@2026-12-16_120000", lastSavedEncrypted: "U@2026-12-16_120000" }],
    ["locked", fail("__QV_ENCRYPTED_LOCKED__"), { passwordTarget: { udid: "U", name: "Anna" }, error: null, selectedBackup: null }],
    ["failed", fail("That backup could not be found."), { error: "That backup could not be found.", selectedBackup: null }],
  ] as const)("%s", async (_name, result, expected) => {
    const h = harness({ archive_backup: () => result });
    await h.flow.archiveNow("U");
    expect(h.c.store.get()).toMatchObject({ ...expected, archiving: false, archivingUdid: null });
  });

  test("the password unlocks first; a wrong one is the dialog's error and nothing is archived", async () => {
    const h = harness({
      unlock_backup: (a) => (a.password === "right" ? ok(null) : fail("That backup password is incorrect.")),
      archive_backup: () => ok(archive({ encrypted: true })),
    });
    expect(await h.flow.saveEncrypted("U", "wrong")).toEqual({ error: "That backup password is incorrect." });
    expect(h.count("archive_backup")).toBe(0);
    expect(await h.flow.saveEncrypted("U", "right")).toEqual({ id: "U@2026-12-16_120000" });
    h.c.set({ passwordTarget: { udid: "U", name: "Anna" } });
    h.flow.encryptedSaved("U@2026-12-16_120000");
    expect(h.c.store.get()).toMatchObject({
      passwordTarget: null,
      notice: "Encrypted archive saved.",
      lastSavedEncrypted: "U@2026-12-16_120000",
      selectedBackup: "U@2026-12-16_120000",
    });
  });
});
