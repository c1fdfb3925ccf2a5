// Backup flow: the pre-backup dialog with its confirmations, the run with its progress and
// notes, cancel, the failure banners and Save Encrypted Archive.
import type { MainController, MainState } from "../main/mainState";

// The backup error banner and the progress panel, in the main view's banner area.
export function BackupBanners(_p: { c: MainController; s: MainState }) {
  return null;
}

// The pre-backup dialog (opened by setting `preBackup`) and the flow's other dialogs.
export function BackupDialogs(_p: { c: MainController; s: MainState }) {
  return null;
}
