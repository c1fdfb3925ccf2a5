// The backup flow's work on the main window's state: a run from its confirmations to its
// result, Cancel, "Archive now" and the root's side of Save Encrypted Archive; and the texts of
// the progress panel and the placeholders, worked out by pure functions.
import { isBackupError } from "../../bridge";
import { confirm as shellConfirm } from "../../bridge/dialogs";
import type { ArchiveInfo, BackupProgress, BackupSpaceEstimate } from "../../bridge/records";
import { status as shellStatus } from "../../components/status";
import { archiveSummaryLabel, byteSizeLabel, durationLabel, firstBackupEstimate } from "../../format";
import type { BackupEstimate, MainController, MainState } from "../main/mainState";

export const LOCKED = "__QV_ENCRYPTED_LOCKED__";

// The estimate a run records from `estimate_backup_space`'s answer; null (no answer, or a first
// backup whose size is unknown) shows no estimate.
export function estimateFrom(e: BackupSpaceEstimate | null, wifi: boolean): BackupEstimate | null {
  if (!e) return null;
  if (!e.first_backup) return { kind: "followUp" };
  return e.device_used_bytes > 0 ? { kind: "first", bytes: e.device_used_bytes, wifi } : null;
}

export const mayNotFit = (e: BackupSpaceEstimate | null) => e !== null && e.first_backup && e.free_bytes < e.device_used_bytes;

export function mayNotFitText(e: BackupSpaceEstimate): string {
  return (
    `Your device holds about ${byteSizeLabel(e.device_used_bytes)}, but the archive location only has ${byteSizeLabel(e.free_bytes)} free. The first backup may not fit.\n\n` +
    "To make room:\n" +
    "• Plug in an external USB drive and choose it under Locations (bottom left). A roomy drive dedicated to your archives works best.\n" +
    "• Or free up space on this disk.\n\n" +
    "Back up anyway?"
  );
}

export const wifiText = (name: string) =>
  `${name} is connected over Wi-Fi.\n\nWi-Fi backups are much slower and can drop partway through. For a faster, more reliable backup, connect the device with a USB cable.\n\nBack up over Wi-Fi anyway?`;

// The percent of a progress payload, when it holds a usable one.
const percentOf = (p: BackupProgress | null) => (p && typeof p.percent === "number" && Number.isFinite(p.percent) ? p.percent : null);

export interface ProgressPanel {
  title: string;
  showCancel: boolean;
  // The filled bar's percent; null: the moving striped bar.
  bar: number | null;
  // The line below the bar, while progress is known.
  times: { elapsed: string; right: string } | null;
  note: string | null;
  estimate: string | null;
}

export function progressPanel(
  s: Pick<MainState, "progress" | "note" | "archivingPhase" | "estimate">,
  deviceName: string | null,
): ProgressPanel {
  const p = s.progress;
  const percent = percentOf(p);
  const complete = percent !== null && percent >= 100;
  const plain = percent !== null && s.note === null;
  let title: string;
  if (s.archivingPhase) title = "Archiving…";
  else if (complete) title = "Finishing the sync…";
  else title = `Syncing from ${deviceName ?? "device"}` + (plain ? `: ${Math.round(percent)}%` : "…");
  let times: ProgressPanel["times"] = null;
  if (p) {
    const right = s.archivingPhase
      ? "saving the snapshot…"
      : complete
        ? "finishing up…"
        : p.eta_seconds != null
          ? `~${durationLabel(p.eta_seconds)} left`
          : "estimating…";
    times = { elapsed: p.elapsed_seconds != null ? `Elapsed ${durationLabel(p.elapsed_seconds)}` : "", right };
  }
  let estimate: string | null = null;
  if (s.estimate && !s.archivingPhase && !complete && s.note === null) {
    estimate =
      s.estimate.kind === "first"
        ? `First backup: about ${byteSizeLabel(s.estimate.bytes)} to copy${s.estimate.wifi ? " over Wi-Fi" : ""}, usually ${firstBackupEstimate(s.estimate.bytes, s.estimate.wifi)}. Only this first one is slow; later backups copy just what changed.`
        : "Follow-up backup: copying only what changed since last time. Usually much quicker than the first.";
  }
  return {
    title,
    showCancel: !s.archivingPhase && !complete,
    bar: plain ? Math.min(100, Math.max(0, percent)) : null,
    times,
    note: s.note,
    estimate,
  };
}

// The "Backing Up…" placeholder's paragraph for the recorded estimate.
export function backingUpText(e: BackupEstimate | null): string {
  if (e === null) return "Quillvault is copying your device's data. A first backup can take a while. You can keep using the app.";
  if (e.kind === "followUp") {
    return "Quillvault is copying only what changed since your last backup. Follow-up backups are usually much quicker than the first. You can keep using the app.";
  }
  return `Quillvault is copying about ${byteSizeLabel(e.bytes)} from your device${e.wifi ? " over Wi-Fi" : ""}. This first backup usually takes ${firstBackupEstimate(e.bytes, e.wifi)}; later backups copy only what changed. You can keep using the app.`;
}

// True while a run is under way, from the first click until it has ended: nothing may start
// another one then.
export const backupBusy = (s: Pick<MainState, "backupFlowBusy" | "backingUp">) => s.backupFlowBusy || s.backingUp !== null;

export interface FlowDeps {
  confirm: typeof shellConfirm;
  status: { showBusy(label: string): void; hide(): void };
}
const shellDeps: FlowDeps = { confirm: shellConfirm, status: shellStatus };

const text = (f: unknown) => (typeof f === "string" ? f : isBackupError(f) ? f.message : String(f));

export function backupFlow(c: MainController, deps: FlowDeps = shellDeps) {
  const s = () => c.store.get();
  const deviceName = (udid: string) => s().devices.find((d) => d.udid === udid)?.name ?? null;

  // An archive just saved for the device: it opens, and an encrypted one opens asking for its
  // password.
  const opened = (a: ArchiveInfo, notice: string) =>
    c.set((st) => ({
      notice,
      lastSavedEncrypted: a.encrypted ? a.id : st.lastSavedEncrypted,
      selectedBackup: a.id,
      selectedGroup: null,
    }));

  // The run for a device, from its confirmations to its result. Does nothing while another run
  // is under way or an archive is being saved.
  async function run(udid: string) {
    if (backupBusy(s()) || s().archiving) return;
    c.set({ backupFlowBusy: true });
    try {
      const device = s().devices.find((d) => d.udid === udid);
      const wifi = device?.connection === "network";
      if (wifi) {
        const go = await deps
          .confirm(wifiText(device?.name ?? "This device"), {
            title: "Backing Up Over Wi-Fi",
            kind: "warning",
            okLabel: "Back Up Over Wi-Fi",
            cancelLabel: "Cancel",
          })
          .catch(() => false);
        if (!go) return;
      }
      deps.status.showBusy("Checking available space…");
      const answer = await c.call("estimate_backup_space", { udid });
      deps.status.hide();
      const space = answer.ok ? answer.value : null;
      if (space && mayNotFit(space)) {
        const go = await deps
          .confirm(mayNotFitText(space), { title: "Backup May Not Fit", kind: "warning", okLabel: "Back Up Anyway", cancelLabel: "Cancel" })
          .catch(() => false);
        if (!go) return;
      }
      c.set((st) => ({
        backingUp: udid,
        archivingPhase: false,
        lastBackupUdid: udid,
        selectedBackup: st.selectedBackup === udid ? null : st.selectedBackup,
        cancelling: false,
        progress: null,
        note: null,
        notice: null,
        error: null,
        backupError: null,
        estimate: estimateFrom(space, wifi),
      }));
      const r = await c.call("run_backup", { udid });
      if (r.ok) {
        const { archive, archive_error } = r.value;
        if (archive) {
          opened(archive, `Backed up: saved a new archive (${archiveSummaryLabel(archive)}, ${byteSizeLabel(archive.total_bytes)}).`);
        } else if (archive_error === LOCKED) {
          c.set({ passwordTarget: { udid, name: deviceName(udid) ?? "iOS device" } });
        } else {
          c.set({
            error: `The device synced, but the archive couldn't be saved: ${archive_error ?? "unknown error"}. Your previous archives are untouched. The next backup retries.`,
          });
        }
        void c.loadLists();
      } else if (isBackupError(r.error)) {
        if (r.error.kind === "Cancelled") c.set({ notice: "Backup cancelled. Partial files were removed." });
        else c.set({ backupError: r.error });
      } else {
        c.set({ error: text(r.error) });
      }
    } finally {
      c.set({
        backingUp: null,
        archivingPhase: false,
        cancelling: false,
        progress: null,
        note: null,
        estimate: null,
        backupFlowBusy: false,
      });
    }
  }

  async function cancel() {
    c.set({ cancelling: true });
    const r = await c.call("cancel_backup", {});
    if (!r.ok) c.set({ error: text(r.error), cancelling: false });
  }

  // "Archive now": saves the device's latest sync as an archive.
  async function archiveNow(udid: string) {
    if (backupBusy(s()) || s().archiving) return;
    c.set({ archiving: true, archivingUdid: udid, error: null, notice: null });
    try {
      const r = await c.call("archive_backup", { udid });
      if (r.ok) {
        opened(r.value, `Archived ${archiveSummaryLabel(r.value)} (${byteSizeLabel(r.value.total_bytes)}). This snapshot is kept even after future re-syncs.`);
        void c.loadLists();
      } else if (r.error === LOCKED) {
        c.set({ passwordTarget: { udid, name: deviceName(udid) ?? "iOS device" } });
      } else {
        c.set({ error: text(r.error) });
      }
    } finally {
      c.set({ archiving: false, archivingUdid: null });
    }
  }

  // Save Encrypted Archive's work: the archive id, or the failure text to show in the dialog.
  async function saveEncrypted(udid: string, password: string): Promise<{ id: string } | { error: string }> {
    const unlocked = await c.call("unlock_backup", { udid, password });
    if (!unlocked.ok) return { error: text(unlocked.error) };
    const r = await c.call("archive_backup", { udid });
    return r.ok ? { id: r.value.id } : { error: text(r.error) };
  }

  // The root's side once the dialog saved the archive.
  function encryptedSaved(id: string) {
    c.set({ passwordTarget: null, notice: "Encrypted archive saved.", lastSavedEncrypted: id, selectedBackup: id, selectedGroup: null });
    void c.loadLists();
  }

  return { run, cancel, archiveNow, saveEncrypted, encryptedSaved };
}

export type BackupFlowActions = ReturnType<typeof backupFlow>;
