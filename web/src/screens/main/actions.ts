// The actions behind the sidebar's archive buttons, Import, the storage folder choice, the
// storage locations dialog and the Wi-Fi switch. Each reports its outcome in the notice or
// error banner (and the status overlay where the work covers the window).
import { confirm as shellConfirm, openDialog as shellOpen, saveDialog as shellSave } from "../../bridge/dialogs";
import type { ArchiveInfo } from "../../bridge/records";
import { status } from "../../components/status";
import { archiveSummaryLabel } from "../../format";
import type { MainController } from "./mainState";
import { archivesBesideIt, deleteConfirmText, exportFileName, plural, verifyOutcome } from "./selectors";

const FILTER = { name: "Quillvault Archive", extensions: ["quillvault"] };
const IMPORT_FILTER = { name: "Quillvault Archive", extensions: ["quillvault", "zip"] };

const text = (f: unknown) => (typeof f === "string" ? f : String(f));

export interface Dialogs {
  open: typeof shellOpen;
  save: typeof shellSave;
  confirm: typeof shellConfirm;
}
const shellDialogs: Dialogs = { open: shellOpen, save: shellSave, confirm: shellConfirm };

export function archiveActions(c: MainController, dialogs: Dialogs = shellDialogs) {
  const s = () => c.store.get();
  const invoke = c.call;

  async function exportArchive(archive: ArchiveInfo, deviceName: string) {
    const dest = await dialogs.save({ defaultPath: exportFileName(deviceName, archive.timestamp), filters: [FILTER] }).catch(() => null);
    if (!dest) return;
    c.set({ exporting: archive.id, error: null, notice: null });
    status.showBusy("Exporting archive…");
    const r = await invoke("export_archive", { id: archive.id, dest });
    if (r.ok) status.showDone("Archive exported. You can copy that file to another computer and import it there.");
    else {
      status.hide();
      c.set({ error: text(r.error) });
    }
    c.set({ exporting: null });
  }

  async function verifyArchive(archive: ArchiveInfo) {
    c.set({ verifying: archive.id, verifyProgress: null, error: null, notice: null });
    const r = await invoke("verify_archive", { id: archive.id });
    if (r.ok) c.set(verifyOutcome(r.value));
    else c.set({ error: text(r.error) });
    c.set({ verifying: null, verifyProgress: null });
  }

  async function deleteArchive(archive: ArchiveInfo) {
    const only = archivesBesideIt(archive, s().archives) === 1;
    const yes = await dialogs
      .confirm(deleteConfirmText(only), { title: "Delete Archive", kind: "warning", okLabel: "Delete", cancelLabel: "Cancel" })
      .catch(() => false);
    if (!yes) return;
    c.set({ deleting: archive.id, error: null, notice: null });
    status.showBusy("Deleting archive…");
    const r = await invoke("delete_archive", { id: archive.id });
    if (r.ok) {
      c.set((st) => ({
        notice: r.value.removed_live_backup
          ? "Archive deleted, along with the device's working backup (it was the last archive)."
          : "Archive deleted.",
        selectedBackup: st.selectedBackup === archive.id ? null : st.selectedBackup,
      }));
      await c.loadLists();
    } else c.set({ error: text(r.error) });
    c.set({ deleting: null });
    status.hide();
  }

  async function importArchive() {
    const src = await dialogs.open({ multiple: false, filters: [IMPORT_FILTER] }).catch(() => null);
    if (typeof src !== "string" || !src) return;
    c.set({ importing: true, error: null, notice: null });
    const r = await invoke("import_archive", { src });
    if (r.ok) {
      c.set({ notice: `Archive imported: ${archiveSummaryLabel(r.value)}. Select it on the left to view.` });
      await c.loadLists();
      c.set({ selectedBackup: r.value.id, selectedGroup: null });
    } else c.set({ error: text(r.error) });
    c.set({ importing: false });
  }

  // True when the folder may be used: not synced, the query failed, or the user accepted it.
  async function passesCloudSync(dir: string): Promise<boolean> {
    const r = await invoke("cloud_sync_hint", { dir });
    if (!r.ok || r.value === null) return true;
    const service = r.value;
    return dialogs
      .confirm(
        `This folder appears to be synced by ${service}.\n\nArchives stored here may upload to that cloud, and the service can remove local copies of large files to save space. For private, always-local archives, choose a folder outside ${service} (or an external drive).\n\nUse this folder anyway?`,
        { title: "Cloud-Synced Folder", kind: "warning", okLabel: "Use This Folder", cancelLabel: "Choose Elsewhere" },
      )
      .catch(() => false);
  }

  // A folder chosen in the open dialog that passed the cloud-sync question, or null.
  async function pickFolder(): Promise<string | null> {
    const dir = await dialogs.open({ directory: true, multiple: false }).catch(() => null);
    if (typeof dir !== "string" || !dir) return null;
    return (await passesCloudSync(dir)) ? dir : null;
  }

  async function chooseStorage() {
    const storage = s().storage;
    if (storage?.missing) {
      const go = await dialogs
        .confirm(
          `Your archives are stored at:\n${storage.path}\n\nThat location isn't available right now (drive unplugged?). If you choose a new folder, Quillvault starts fresh there. The existing archives stay on the old drive and come back if you reconnect it and choose that folder again.\n\nChoose a new folder anyway?`,
          { title: "Archive Drive Not Connected", kind: "warning", okLabel: "Choose New Folder", cancelLabel: "Cancel" },
        )
        .catch(() => false);
      if (!go) return;
    }
    const dir = await pickFolder();
    if (dir === null) return;
    const set = await invoke("set_storage_dir", { dir });
    if (!set.ok) {
      c.set({ error: text(set.error) });
      return;
    }
    c.set({ storage: set.value, error: null });
    status.showBusy("Loading archives in this folder…");
    const list = await invoke("list_archives", {});
    if (list.ok) {
      c.set({ archives: list.value });
      const known = await invoke("list_known_backups", {});
      if (known.ok) c.set({ known: known.value });
      if (list.value.length > 0) c.set({ notice: `Loaded ${plural(list.value.length, "archive")} already in this folder.` });
    } else c.set({ error: text(list.error) });
    status.hide();
  }

  async function addLocation() {
    const dir = await pickFolder();
    if (dir === null) return;
    const r = await invoke("add_location", { dir });
    if (!r.ok) {
      c.set({ error: text(r.error) });
      return;
    }
    status.showBusy("Loading archives in this folder…");
    await c.reloadAll();
    status.hide();
    c.set({ error: null });
  }

  async function makeDefault(root: string) {
    const r = await invoke("set_default_location", { root });
    if (!r.ok) c.set({ error: text(r.error) });
    await Promise.all([c.loadLocations(), c.loadStorage()]);
  }

  async function forget(root: string) {
    const yes = await dialogs
      .confirm(
        `Stop tracking this location?\n\n${root}\n\nThe files on the drive are left untouched. Re-add the same folder later and its archives come right back. Nothing is deleted.`,
        { title: "Forget location", kind: "warning", okLabel: "Forget", cancelLabel: "Cancel" },
      )
      .catch(() => false);
    if (!yes) return;
    const r = await invoke("forget_location", { root });
    if (!r.ok) c.set({ error: text(r.error) });
    await c.reloadAll();
  }

  async function setDeviceLocation(udid: string, root: string) {
    const r = root === "" ? await invoke("clear_device_location", { udid }) : await invoke("set_device_location", { udid, root });
    if (!r.ok) c.set({ error: text(r.error) });
    await Promise.all([c.loadDeviceLocations(), c.loadLocations()]);
  }

  async function toggleWifi(udid: string, name: string, allowed: boolean) {
    const yes = await dialogs
      .confirm(
        allowed
          ? `Turn off Wi-Fi backups for ${name}?\n\nIt will only appear here (and in Finder) when connected with a cable. This is a setting on the device itself.`
          : `Allow Wi-Fi backups for ${name}?\n\nThe device can then back up whenever it's on the same Wi-Fi network as this computer, no cable needed. Wi-Fi backups are slower than USB. This is a setting on the device itself and also applies to Finder.`,
        allowed
          ? { title: "Turn Off Wi-Fi Backups", okLabel: "Turn Off", cancelLabel: "Cancel" }
          : { title: "Allow Wi-Fi Backups", okLabel: "Allow", cancelLabel: "Cancel" },
      )
      .catch(() => false);
    if (!yes) return;
    const r = await invoke("set_wifi_backups", { udid, enable: !allowed });
    if (r.ok) c.set((st) => ({ wifi: { ...st.wifi, [udid]: !allowed } }));
    else c.set({ error: text(r.error) });
  }

  return {
    exportArchive,
    verifyArchive,
    deleteArchive,
    importArchive,
    chooseStorage,
    addLocation,
    makeDefault,
    forget,
    setDeviceLocation,
    toggleWifi,
  };
}

export type ArchiveActions = ReturnType<typeof archiveActions>;
