// The main window's shared state and the work that fills it: the start-up loads, Refresh, and
// the device, pairing and device-status polls. Commands and the clock are injected, so tests
// drive the polls with a fake timer and a fake backend.
import { attempt, type Outcome } from "../../bridge";
import type { ArgsOf, CommandName, FailureOf, ResultOf } from "../../bridge/commands";
import type {
  ArchiveInfo,
  BackupError,
  BackupProgress,
  DeviceInfo,
  Group,
  KnownBackup,
  LocationInfo,
  PairingState,
  StorageInfo,
  VerifyProgress,
} from "../../bridge/records";
import { createStore, type Store } from "../../state/store";
import { deviceKeys, firstUnpaired } from "./selectors";

// What a backup run expects to copy: a first backup of so many bytes, or a follow-up.
export type BackupEstimate = { kind: "first"; bytes: number; wifi: boolean } | { kind: "followUp" };

export interface MainState {
  devices: DeviceInfo[];
  scanning: boolean;
  error: string | null;
  notice: string | null;
  storage: StorageInfo | null;
  known: KnownBackup[];
  archives: ArchiveInfo[];
  locations: LocationInfo[];
  deviceLocations: Record<string, string>;
  groups: Group[];
  initialLoadDone: boolean;
  selectedBackup: string | null;
  selectedGroup: string | null;
  // The group whose edit-group dialog is open.
  editingGroup: string | null;
  encryption: Record<string, boolean>;
  wifi: Record<string, boolean>;
  pairing: PairingState;
  dismissed: ReadonlySet<string>;
  // Set by the backup flow: the udid being backed up, and whether its archive is being saved.
  backingUp: string | null;
  archiving: boolean;
  exporting: string | null;
  verifying: string | null;
  verifyProgress: VerifyProgress | null;
  deleting: string | null;
  importing: boolean;
  locationsOpen: boolean;
  encryptionTarget: { udid: string; name: string } | null;
  // The device the pre-backup dialog was asked for (drawn by the backup flow).
  preBackup: { udid: string; name: string } | null;
  // The last backup run's failure (backup flow); the problem report names it too.
  backupError: BackupError | null;
  // The rest of the backup flow's state (screens/backup): a run from its first click to its end,
  // its progress, note, phase and estimate, Cancel, "Archive now", the pre-backup dialog's
  // counter and its return after the encryption dialog, and Save Encrypted Archive.
  backupFlowBusy: boolean;
  cancelling: boolean;
  progress: BackupProgress | null;
  note: string | null;
  archivingPhase: boolean;
  estimate: BackupEstimate | null;
  lastBackupUdid: string | null;
  archivingUdid: string | null;
  preBackupSeq: number;
  pendingPreBackup: { udid: string; name: string } | null;
  passwordTarget: { udid: string; name: string } | null;
  lastSavedEncrypted: string | null;
  // The AI settings dialog, opened from the menu.
  aiSettingsOpen: boolean;
}

export const initialMainState = (): MainState => ({
  devices: [],
  scanning: false,
  error: null,
  notice: null,
  storage: null,
  known: [],
  archives: [],
  locations: [],
  deviceLocations: {},
  groups: [],
  initialLoadDone: false,
  selectedBackup: null,
  selectedGroup: null,
  editingGroup: null,
  encryption: {},
  wifi: {},
  pairing: "unknown",
  dismissed: new Set(),
  backingUp: null,
  archiving: false,
  exporting: null,
  verifying: null,
  verifyProgress: null,
  deleting: null,
  importing: false,
  locationsOpen: false,
  encryptionTarget: null,
  preBackup: null,
  backupError: null,
  backupFlowBusy: false,
  cancelling: false,
  progress: null,
  note: null,
  archivingPhase: false,
  estimate: null,
  lastBackupUdid: null,
  archivingUdid: null,
  preBackupSeq: 0,
  pendingPreBackup: null,
  passwordTarget: null,
  lastSavedEncrypted: null,
  aiSettingsOpen: false,
});

export type Call = <K extends CommandName>(cmd: K, args: ArgsOf<K>) => Promise<Outcome<ResultOf<K>, FailureOf<K>>>;

export interface Timer {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export interface MainDeps {
  call: Call;
  timer: Timer;
  visible: () => boolean;
}

export const browserDeps = (): MainDeps => ({
  call: (cmd, args) => (attempt as unknown as Call)(cmd, args),
  timer: {
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    clearTimeout: (h) => window.clearTimeout(h as number),
    setInterval: (fn, ms) => window.setInterval(fn, ms),
    clearInterval: (h) => window.clearInterval(h as number),
  },
  visible: () => document.visibilityState === "visible",
});

export const DEVICE_POLL_MS = 3_500;
export const PAIRING_MS = 3_000;
export const DENIED_MS = 30_000;
export const STATUS_RETRY_MS = 3_000;

const text = (f: unknown) => (typeof f === "string" ? f : f && typeof f === "object" && "message" in f ? String((f as { message: unknown }).message) : String(f));

export interface MainController {
  store: Store<MainState>;
  call: Call;
  // Runs the start-up loads and starts the polls; returns the function that stops them.
  start(): () => void;
  refresh(): Promise<void>;
  loadStorage(): Promise<void>;
  loadLists(): Promise<void>;
  loadLocations(): Promise<void>;
  loadDeviceLocations(): Promise<void>;
  loadGroups(): Promise<void>;
  // The five reloads after a change of locations, together.
  reloadAll(): Promise<void>;
  set(patch: Partial<MainState> | ((s: MainState) => Partial<MainState>)): void;
}

export function createMainController(deps: MainDeps, store: Store<MainState> = createStore(initialMainState())): MainController {
  const { call, timer } = deps;
  const set = (patch: Partial<MainState> | ((s: MainState) => Partial<MainState>)) =>
    store.set((s) => ({ ...s, ...(typeof patch === "function" ? patch(s) : patch) }));

  const loadStorage = async () => {
    const r = await call("get_storage_info", {});
    if (r.ok) set({ storage: r.value });
    else set({ error: text(r.error) });
  };
  const loadArchives = async () => {
    const r = await call("list_archives", {});
    if (r.ok) set({ archives: r.value });
  };
  const loadKnown = async () => {
    const r = await call("list_known_backups", {});
    if (r.ok) set({ known: r.value });
  };
  const loadLists = async () => {
    await Promise.all([loadArchives(), loadKnown()]);
  };
  const loadLocations = async () => {
    const r = await call("list_locations", {});
    if (r.ok) set({ locations: r.value });
  };
  const loadDeviceLocations = async () => {
    const r = await call("list_device_locations", {});
    if (r.ok) set({ deviceLocations: r.value });
  };
  const loadGroups = async () => {
    const r = await call("list_groups", {});
    if (r.ok) set({ groups: r.value });
  };

  const refresh = async () => {
    set({ scanning: true, error: null });
    const r = await call("list_devices", {});
    if (r.ok) set({ devices: r.value });
    else set({ error: text(r.error) });
    // A failed device list still reloads the storage and the lists: they do not depend on it.
    await Promise.all([loadStorage(), loadArchives(), loadKnown()]);
    set({ scanning: false });
  };

  const reloadAll = async () => {
    await Promise.all([loadArchives(), loadKnown(), loadStorage(), loadLocations(), loadDeviceLocations()]);
  };

  // ---- Device polling: while nothing is paired and no backup runs ----
  let deviceInterval: unknown = null;
  let deviceBusy = false;
  let deviceGeneration = 0;
  const deviceTick = async () => {
    if (deviceBusy || !deps.visible()) return;
    deviceBusy = true;
    const gen = deviceGeneration;
    try {
      const r = await call("list_devices", {});
      if (!r.ok || gen !== deviceGeneration) return;
      if (deviceKeys(r.value) !== deviceKeys(store.get().devices)) set({ devices: r.value });
    } finally {
      deviceBusy = false;
    }
  };
  const syncDevicePoll = (s: MainState) => {
    const want = !s.devices.some((d) => d.paired) && s.backingUp === null;
    if (want && deviceInterval === null) {
      deviceInterval = timer.setInterval(() => void deviceTick(), DEVICE_POLL_MS);
    } else if (!want && deviceInterval !== null) {
      timer.clearInterval(deviceInterval);
      deviceInterval = null;
      deviceGeneration++;
    }
  };

  // ---- Pairing polling: follows the first unpaired device ----
  let pairingUdid: string | null = null;
  let pairingTimeout: unknown = null;
  let pairingGeneration = 0;
  const pairingLoop = (udid: string, gen: number, lastDelay: number) => {
    void call("pairing_state", { udid }).then((r) => {
      if (gen !== pairingGeneration) return;
      let delay = lastDelay;
      if (r.ok) {
        set({ pairing: r.value });
        delay = r.value === "denied" ? DENIED_MS : PAIRING_MS;
      }
      pairingTimeout = timer.setTimeout(() => pairingLoop(udid, gen, delay), delay);
    });
  };
  const syncPairingPoll = (s: MainState) => {
    const udid = firstUnpaired(s.devices)?.udid ?? null;
    if (udid === pairingUdid) return;
    pairingUdid = udid;
    pairingGeneration++;
    if (pairingTimeout !== null) timer.clearTimeout(pairingTimeout);
    pairingTimeout = null;
    if (udid === null) {
      if (store.get().pairing !== "unknown") set({ pairing: "unknown" });
      return;
    }
    pairingLoop(udid, pairingGeneration, PAIRING_MS);
  };

  // ---- Encryption and Wi-Fi status of the paired devices ----
  let statusKey = "";
  let statusGeneration = 0;
  let statusTimeout: unknown = null;
  const statusPass = async (udids: string[], gen: number, pass: number) => {
    const enc: Record<string, boolean> = {};
    const wifi: Record<string, boolean> = {};
    const failed: string[] = [];
    await Promise.all(
      udids.map(async (udid) => {
        const e = await call("get_backup_encryption", { udid });
        if (e.ok) enc[udid] = e.value;
        else failed.push(udid);
        const w = await call("get_wifi_backups", { udid });
        if (w.ok) wifi[udid] = w.value;
      }),
    );
    if (gen !== statusGeneration) return;
    set((s) => ({ encryption: { ...s.encryption, ...enc }, wifi: { ...s.wifi, ...wifi } }));
    if (failed.length > 0 && pass < 3) {
      statusTimeout = timer.setTimeout(() => void statusPass(failed, gen, pass + 1), STATUS_RETRY_MS);
    }
  };
  const syncStatus = (s: MainState) => {
    const udids = s.devices.filter((d) => d.paired).map((d) => d.udid);
    const key = s.backingUp === null ? udids.join("\n") : "\u0000backup";
    if (key === statusKey) return;
    statusKey = key;
    statusGeneration++;
    if (statusTimeout !== null) timer.clearTimeout(statusTimeout);
    statusTimeout = null;
    if (s.backingUp !== null || udids.length === 0) return;
    void statusPass(udids, statusGeneration, 1);
  };

  const sync = (s: MainState) => {
    syncDevicePoll(s);
    syncPairingPoll(s);
    syncStatus(s);
  };

  const start = () => {
    void loadGroups();
    void refresh();
    void loadStorage();
    void loadLocations();
    void loadDeviceLocations();
    void loadLists().finally(() => set({ initialLoadDone: true }));
    const unsubscribe = store.subscribe(sync);
    sync(store.get());
    return () => {
      unsubscribe();
      if (deviceInterval !== null) timer.clearInterval(deviceInterval);
      if (pairingTimeout !== null) timer.clearTimeout(pairingTimeout);
      if (statusTimeout !== null) timer.clearTimeout(statusTimeout);
      deviceInterval = pairingTimeout = statusTimeout = null;
      deviceGeneration++;
      pairingGeneration++;
      statusGeneration++;
      pairingUdid = null;
      statusKey = "";
    };
  };

  return { store, call, start, refresh, loadStorage, loadLists, loadLocations, loadDeviceLocations, loadGroups, reloadAll, set };
}
