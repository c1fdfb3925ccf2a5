// What the main window draws, worked out from the root state by pure functions: the device
// tree, the stale-backup reminders, the enabled state and titles of its buttons, and the texts
// of the archive actions. Kept free of React so tables of cases can check them.
import type { ArchiveInfo, DeviceInfo, KnownBackup, PairingState, StorageInfo, VerifyProgress, VerifyResult } from "../../bridge/records";
import { fitFileName } from "../../format";

export interface TreeEntry {
  udid: string;
  name: string;
  device: DeviceInfo | null;
  known: KnownBackup | null;
  archives: ArchiveInfo[];
}

const UNKNOWN = "Unknown device";

// One entry per udid in order of first appearance: connected devices, then udids with only a
// known backup, then udids with only archives; archives newest first.
export function deviceTree(devices: DeviceInfo[], known: KnownBackup[], archives: ArchiveInfo[]): TreeEntry[] {
  const byUdid = new Map<string, TreeEntry>();
  const entry = (udid: string) => {
    let e = byUdid.get(udid);
    if (!e) {
      e = { udid, name: UNKNOWN, device: null, known: null, archives: [] };
      byUdid.set(udid, e);
    }
    return e;
  };
  for (const d of devices) {
    const e = entry(d.udid);
    e.device = d;
    if (d.name) e.name = d.name;
  }
  for (const k of known) {
    const e = entry(k.udid);
    e.known = k;
  }
  for (const a of archives) entry(a.udid).archives.push(a);
  for (const e of byUdid.values()) {
    if (e.name === UNKNOWN && e.known?.device_name) e.name = e.known.device_name;
    e.archives.sort((x, y) => y.created_ms - x.created_ms);
  }
  return [...byUdid.values()];
}

export interface Reminder {
  udid: string;
  name: string;
  days: number;
}

const DAY_MS = 86_400_000;
const STALE_MS = 30 * DAY_MS;

export function staleReminders(
  tree: TreeEntry[],
  storage: StorageInfo | null,
  dismissed: ReadonlySet<string>,
  backingUp: string | null,
  now: number,
): Reminder[] {
  if (storage?.missing) return [];
  const out: Reminder[] = [];
  for (const e of tree) {
    if (!e.device?.paired || e.archives.length === 0) continue;
    if (dismissed.has(e.udid) || e.udid === backingUp) continue;
    const age = now - e.archives[0].created_ms;
    if (age > STALE_MS) out.push({ udid: e.udid, name: e.name, days: Math.floor(age / DAY_MS) });
  }
  return out;
}

// The "{udid}:{paired}:{connection}" keys of a device list, sorted: a poll replaces the list only
// when these differ.
export function deviceKeys(devices: DeviceInfo[]): string {
  return devices
    .map((d) => `${d.udid}:${d.paired}:${d.connection}`)
    .sort()
    .join("\n");
}

export const firstPaired = (devices: DeviceInfo[]) => devices.find((d) => d.paired) ?? null;
export const firstUnpaired = (devices: DeviceInfo[]) => devices.find((d) => !d.paired) ?? null;

export interface Button {
  disabled: boolean;
  title: string;
}

export interface Activity {
  storage: StorageInfo | null;
  backingUp: string | null;
  archiving: boolean;
}

// The header's "Back Up & Archive".
export function backupAndArchiveButton(devices: DeviceInfo[], a: Activity): Button & { label: string } {
  const paired = firstPaired(devices);
  const name = paired?.name ?? null;
  const label = a.backingUp ? "Back Up & Archive: Backing up…" : name ? `Back Up & Archive: ${name}` : "Back Up & Archive";
  const disabled = !paired || !a.storage || a.storage.missing || a.backingUp !== null || a.archiving;
  let title: string;
  if (!a.storage) title = "Choose where archives are stored first (bottom left)";
  else if (a.storage.missing) title = "Your archive drive isn't connected. Reconnect it, then Refresh";
  else if (paired) title = `Back up ${name ?? "iOS device"} and save a new archive`;
  else title = "Connect your iOS device via USB and tap Trust on it";
  return { label, disabled, title };
}

export type ArchiveAction = "export" | "verify" | "delete";

export interface ArchiveBusy {
  backingUp: string | null;
  exporting: string | null;
  verifying: string | null;
  deleting: string | null;
  verifyProgress: VerifyProgress | null;
}

const WHILE_BACKUP: Record<ArchiveAction, string> = {
  export: "Can't export while a backup is running",
  verify: "Can't verify while a backup is running",
  delete: "Can't delete while a backup is running",
};
const IDLE_TITLE: Record<ArchiveAction, string> = {
  export: "Export this archive as a portable file",
  verify: "Check this archive for corruption (bit-rot)",
  delete: "Delete this archive",
};

// An archive row's button: disabled state, title, and the text shown in place of its icon
// while it works (null: the icon).
export function archiveButton(action: ArchiveAction, archive: ArchiveInfo, b: ArchiveBusy): Button & { busyText: string | null } {
  const running = b.backingUp !== null;
  const own = { export: b.exporting, verify: b.verifying, delete: b.deleting }[action] === archive.id;
  const guard = action === "verify" ? b.verifying !== null : own;
  let busyText: string | null = null;
  if (own) busyText = action === "verify" ? verifyPercent(archive.id, b.verifyProgress) ?? "…" : "…";
  return {
    disabled: guard || running || !archive.connected,
    title: running ? WHILE_BACKUP[action] : IDLE_TITLE[action],
    busyText,
  };
}

// "{p}%" while the last progress is for this archive and has a total; null otherwise, never
// "null%" or "NaN%".
export function verifyPercent(id: string, p: VerifyProgress | null): string | null {
  if (!p || p.id !== id || !(p.total > 0) || !Number.isFinite(p.done)) return null;
  return `${Math.round((p.done / p.total) * 100)}%`;
}

// The archives of the archive's own device that sit in the archive's own location: one of them
// means deleting it takes the device's working backup in that location too.
export function archivesBesideIt(archive: ArchiveInfo, all: ArchiveInfo[]): number {
  return all.filter((a) => a.udid === archive.udid && a.location === archive.location).length;
}

export function deleteConfirmText(only: boolean): string {
  return only
    ? "Delete this archive?\n\nThis is the only archive for this device, so its working backup will also be removed. The next backup will be a full one. This can't be undone."
    : "Delete this archive? This can't be undone.";
}

export function exportFileName(deviceName: string, timestamp: string): string {
  const name = deviceName.replace(/[\\/:*?"<>|]/g, "-");
  const stamp = timestamp.replace(/[^0-9_-]/g, "-");
  return fitFileName(name, `-${stamp}.quillvault`);
}

const grouped = (n: number) => n.toLocaleString("en-US");

// The banner a verify answer gives: a notice, or an error.
export function verifyOutcome(r: VerifyResult): { notice: string } | { error: string } {
  if (!r.has_baseline) {
    return {
      notice:
        "This archive was made before integrity checks existed, so there's no baseline to compare against. Archives created from now on record one automatically.",
    };
  }
  if (r.ok) {
    return { notice: `Archive intact. Verified ${grouped(r.checked)} files against the record from when it was created, all unchanged.` };
  }
  const problems: string[] = [];
  if (r.changed.length > 0) problems.push(`${r.changed.length} changed`);
  if (r.missing.length > 0) problems.push(`${r.missing.length} missing`);
  return {
    error: `Integrity problem in this archive: ${problems.join(", ")} of ${grouped(r.checked)} files. The drive may be failing or the archive was altered. If the source device is still available, back it up again to make a fresh archive.`,
  };
}

export const plural = (n: number, noun: string) => `${grouped(n)} ${noun}${n === 1 ? "" : "s"}`;

// The "Latest sync" row shows when the live backup is newer than every archive.
export function showsLatestSync(e: TreeEntry): boolean {
  if (!e.known) return false;
  if (e.archives.length === 0) return true;
  return (e.known.last_backup_date_ms ?? 0) > e.archives[0].created_ms;
}

export function importButton(storage: StorageInfo | null, importing: boolean, backingUp: string | null): Button {
  return {
    disabled: !storage || storage.missing || importing || backingUp !== null,
    title: !storage
      ? "Choose a storage folder first"
      : storage.missing
        ? "Your archive drive isn't connected"
        : "Import an archive exported from another computer",
  };
}

export const TRUST: Record<"locked" | "prompt" | "denied" | "other", { title: string; body: string }> = {
  locked: {
    title: "Unlock Your Device",
    body: "Your device is connected but locked. Unlock it with its passcode, and the Trust question appears on its screen.",
  },
  prompt: {
    title: "The Trust Prompt Is on Your Device",
    body: "Look at the device: it's asking \"Trust This Computer?\" right now. Tap Trust, then enter the device's passcode on the device.",
  },
  denied: {
    title: "Don't Trust Was Tapped",
    body: "No problem. Unplug the cable, plug it back in, and tap Trust this time. Nothing was changed on the device.",
  },
  other: {
    title: "Almost There: Tap Trust",
    body: "Your iOS device is connected. Unlock it, tap Trust when it asks about this computer, and enter the device's passcode on the device.",
  },
};

export function trustText(state: PairingState) {
  return state === "locked" || state === "prompt" || state === "denied" ? TRUST[state] : TRUST.other;
}

export function trustBadgeLabel(state: PairingState): string {
  return state === "locked" ? "Unlock" : state === "denied" ? "Replug" : "Tap Trust";
}

export function encryptionBadge(value: boolean | undefined, backingUp: boolean): Button & { label: string } {
  return {
    disabled: backingUp,
    label: value === true ? "Encrypted" : "Not encrypted",
    title: backingUp
      ? "Can't change encryption while a backup is running"
      : value === true
        ? "Backups are encrypted. Click to manage"
        : value === false
          ? "Backups are not encrypted. Click to turn on"
          : "Backup encryption settings",
  };
}

export function wifiBadge(value: boolean | undefined, device: DeviceInfo, backingUp: boolean): Button & { label: string } {
  const usb = device.connection === "usb";
  let title: string;
  if (backingUp) title = "Can't change Wi-Fi backups while a backup is running";
  else if (!usb) title = "Connect with a USB cable to change Wi-Fi backups";
  else if (value === true) title = "Wi-Fi backups are allowed. Click to turn off";
  else if (value === false) title = "Wi-Fi backups are off. Click to allow";
  else title = "Checking Wi-Fi backup setting…";
  return {
    disabled: backingUp || !usb || value === undefined,
    label: value === true ? "Wi-Fi backups allowed" : "Wi-Fi backups off",
    title,
  };
}

// The error banner's text as shown: the locked sentinel reads as a request to open the backup.
export function errorBannerText(text: string): string {
  return text === "__QV_ENCRYPTED_LOCKED__" ? "That backup is encrypted. Open it and enter the backup password first." : text;
}

// "Archives stored in" footer's counts line, or null when there are no archives.
export function storageSummary(archives: ArchiveInfo[], storage: StorageInfo | null, size: (n: number) => string): string | null {
  if (archives.length === 0) return null;
  const total = archives.reduce((s, a) => s + a.total_bytes, 0);
  let text = `${plural(archives.length, "archive")} · ${size(total)}`;
  if (storage?.free_bytes != null) text += ` · ${size(storage.free_bytes)} free`;
  return text;
}

// An archive row's first line date: short month, day, the year only when not this year, and
// the time in the locale's form; empty when the archive has no date. Given as [the date, the
// time], so that a narrow sidebar may wrap between them, never inside the time ("10:02 AM").
export function archiveDateParts(ms: number | null | undefined, now: Date = new Date()): [string, string] {
  if (!ms) return ["", ""];
  const d = new Date(ms);
  const opts: Intl.DateTimeFormatOptions = { month: "short", day: "numeric", hour: "numeric", minute: "2-digit" };
  if (d.getFullYear() !== now.getFullYear()) opts.year = "numeric";
  const parts = new Intl.DateTimeFormat(undefined, opts).formatToParts(d);
  const hour = parts.findIndex((p) => p.type === "hour");
  const text = (ps: Intl.DateTimeFormatPart[]) => ps.map((p) => p.value).join("");
  return hour < 0 ? [text(parts), ""] : [text(parts.slice(0, hour)), text(parts.slice(hour))];
}

// Whether the archive browser starts by asking for the password: the archive saved last in
// this run when it was encrypted, else the selected archive's flag, else the live backup's.
export function opensEncrypted(id: string, lastSavedEncrypted: string | null, archives: ArchiveInfo[], known: KnownBackup[]): boolean {
  if (id === lastSavedEncrypted) return true;
  const archive = archives.find((a) => a.id === id);
  if (archive) return archive.encrypted;
  const live = known.filter((k) => k.udid === id).pop();
  return live?.encrypted ?? false;
}
