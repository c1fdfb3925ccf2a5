// The welcome screen's and the update banner's rules, and the problem report's text: pure
// functions of the state, so the screens only draw them.
import type { AppInfo, BackupSpaceEstimate, DeviceInfo, StorageInfo, UpdateProgress } from "../../bridge/records";
import { byteSizeLabel, firstBackupEstimate } from "../../format";

export interface WelcomeCondition {
  forced: boolean;
  onboarded: boolean;
  initialLoadDone: boolean;
  archives: number;
  known: number;
  storage: StorageInfo | null;
}

// No storage chosen yet counts as not missing.
export function showsWelcome(w: WelcomeCondition): boolean {
  if (w.forced) return true;
  return !w.onboarded && w.initialLoadDone && w.archives === 0 && w.known === 0 && !w.storage?.missing;
}

export const pairedDevices = (devices: DeviceInfo[]) => devices.filter((d) => d.paired);

// The chosen device while it is still paired, else the first paired one.
export function selectedDevice(devices: DeviceInfo[], chosen: string | null): DeviceInfo | null {
  const paired = pairedDevices(devices);
  return paired.find((d) => d.udid === chosen) ?? paired[0] ?? null;
}

export type Step = 1 | 2 | 3;

export function welcomeStep(devices: DeviceInfo[], selected: DeviceInfo | null): Step {
  if (selected) return 3;
  return devices.length > 0 ? 2 : 1;
}

export const deviceOptionLabel = (d: DeviceInfo) => (d.name ?? "iOS device") + (d.connection === "network" ? " (Wi-Fi)" : "");

export function readyText(device: DeviceInfo, estimate: BackupSpaceEstimate | null): string {
  if (estimate?.first_backup && estimate.device_used_bytes > 0) {
    const size = byteSizeLabel(estimate.device_used_bytes);
    const takes = firstBackupEstimate(estimate.device_used_bytes, device.connection === "network");
    return `Click Back Up & Archive below. ${device.name ?? "Your device"} holds about ${size}, so the first backup takes ${takes}. Every backup after it copies only what changed, in a fraction of the time.`;
  }
  return "Click Back Up & Archive below. The first backup can take a while; every one after it is incremental and quick.";
}

// Without a known total the bar stands at 35 %.
export function downloadBar(p: UpdateProgress): { percent: number; text: string } {
  const done = byteSizeLabel(p.downloaded);
  if (p.total === null || p.total === 0) return { percent: 35, text: `Downloading… ${done}` };
  const percent = Math.min(100, Math.round((p.downloaded / p.total) * 100));
  return { percent, text: `Downloading… ${percent}% · ${done} of ${byteSizeLabel(p.total)}` };
}

// This build's platform, named in the problem report.
export const SYSTEM_NAME = "Linux";

export function problemReportUrl(address: string, info: AppInfo | null, lastError: string | null, system = SYSTEM_NAME): string {
  const subject = `Quillvault problem report (v${info?.version ?? "?"}, ${system})`;
  const body = [
    "What happened:",
    "",
    "",
    "What I expected:",
    "",
    "",
    "---",
    `Quillvault ${info?.version ?? "unknown"} on ${system}`,
    `Last error shown: ${lastError ?? "none"}`,
  ].join("\n");
  return `mailto:${address}?subject=${encodeURIComponent(subject)}&body=${encodeURIComponent(body)}`;
}
