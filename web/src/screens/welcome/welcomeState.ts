// The root's state of the welcome screen and the update banner, and the work behind the menu's
// items: the update check and install, finishing the welcome, the problem report. One instance
// per main-window controller, so tests drive their own with a fake backend.
import { failureText, openUrl } from "../../bridge";
import type { UpdateInfo, UpdateProgress } from "../../bridge/records";
import { createStore, type Store } from "../../state/store";
import { KEYS, readKey, writeKey } from "../../storage";
import type { MainController } from "../main/mainState";
import { errorBannerText, firstPaired } from "../main/selectors";
import { problemReportUrl } from "./welcomeModel";

// Where problem reports go: a setting of the build (see vite.config.ts).
declare const __QV_REPORT_ADDRESS__: string;

export interface WelcomeState {
  onboarded: boolean;
  forced: boolean;
  update: UpdateInfo | null;
  installing: boolean;
  notesShown: boolean;
  progress: UpdateProgress | null;
}

export interface WelcomeDeps {
  open: (url: string) => Promise<unknown>;
  onboarded: () => boolean;
  markOnboarded: () => void;
  reportAddress: string;
}

export const browserWelcomeDeps = (): WelcomeDeps => ({
  open: openUrl,
  onboarded: () => readKey(KEYS.onboarded) === "1",
  markOnboarded: () => writeKey(KEYS.onboarded, "1"),
  reportAddress: __QV_REPORT_ADDRESS__,
});

export function createWelcome(c: MainController, deps: WelcomeDeps) {
  const store: Store<WelcomeState> = createStore<WelcomeState>({
    onboarded: deps.onboarded(),
    forced: false,
    update: null,
    installing: false,
    notesShown: false,
    progress: null,
  });
  const set = (patch: Partial<WelcomeState>) => store.set((s) => ({ ...s, ...patch }));

  const checkAtStart = async () => {
    const r = await c.call("check_for_update", {});
    if (r.ok && r.value !== null) set({ update: r.value });
  };

  const checkFromMenu = async () => {
    c.set({ notice: "Checking for updates…" });
    const r = await c.call("check_for_update", {});
    if (!r.ok) c.set({ notice: "Couldn't check for updates right now. Please try again later." });
    else if (r.value === null) c.set({ notice: "You're up to date." });
    else {
      set({ update: r.value });
      c.set({ notice: null });
    }
  };

  const install = async () => {
    if (store.get().installing) return;
    set({ installing: true, progress: { downloaded: 0, total: null } });
    const r = await c.call("install_update", {});
    // On success the application restarts before an answer comes.
    if (!r.ok) {
      c.set({ error: `Couldn't install the update: ${failureText(r.error)}` });
      set({ installing: false, progress: null });
    }
  };

  const onProgress = (p: UpdateProgress) => {
    if (store.get().installing) set({ progress: p });
  };

  const finish = () => {
    deps.markOnboarded();
    set({ onboarded: true, forced: false });
  };

  const reportProblem = async () => {
    const info = await c.call("app_info", {});
    const s = c.store.get();
    const lastError = s.error !== null ? errorBannerText(s.error) : (s.backupError?.message ?? null);
    const url = problemReportUrl(deps.reportAddress, info.ok ? info.value : null, lastError);
    await deps.open(url).catch(() => {});
  };

  // The application menu's items that the root answers; the archive browser answers its own.
  const onMenu = (id: string) => {
    const s = c.store.get();
    switch (id) {
      case "ai-settings":
        c.set({ aiSettingsOpen: true });
        break;
      case "check-updates":
        void checkFromMenu();
        break;
      case "report-problem":
        void reportProblem();
        break;
      case "backup": {
        const paired = firstPaired(s.devices);
        if (paired && s.storage && !s.storage.missing && s.backingUp === null && !s.archiving) {
          c.set({ preBackup: { udid: paired.udid, name: paired.name ?? "iOS device" } });
        }
        break;
      }
      case "refresh":
        if (s.backingUp === null) void c.refresh();
        break;
      case "show-welcome":
        set({ forced: true });
        break;
    }
  };

  return {
    store,
    set,
    checkAtStart,
    install,
    onProgress,
    dismiss: () => set({ update: null }),
    toggleNotes: () => set({ notesShown: !store.get().notesShown }),
    finish,
    onMenu,
  };
}

export type Welcome = ReturnType<typeof createWelcome>;

const instances = new WeakMap<MainController, Welcome>();

// The welcome state of a main-window controller, made on first use.
export function welcomeOf(c: MainController, deps: () => WelcomeDeps = browserWelcomeDeps): Welcome {
  let w = instances.get(c);
  if (!w) {
    w = createWelcome(c, deps());
    instances.set(c, w);
  }
  return w;
}
