// Main window: the header bar, device sidebar, banners and the main view that shows the
// archive browser, the group view or a placeholder; owns the root loads, polls and dialogs.
import { useEffect, useId, useMemo, useRef, useState } from "react";
import { controlAfter, focusFirst, focusMainViewIfLost, mainViewControl } from "../components/focusAfter";
import { PaneDivider } from "../components/PaneDivider";
import { StableWidthLabel } from "../components/StableWidthLabel";
import { dragColumn, usePersistedWidth } from "../components/panes";
import { homeShortenedPath } from "../format";
import { KEYS } from "../storage";
import { setPalette, setTheme, usePalette, useTheme } from "../state/root";
import { useStore } from "../state/store";
import { useEvent } from "../state/useEvent";
import { AppearanceControls } from "../AppearanceControls";
import { AiSettingsDialog } from "./ai/AiPanel";
import { ArchiveBrowser } from "./archive/ArchiveBrowser";
import { BackupBanners, BackupDialogs, BackupPlaceholder } from "./backup/BackupFlow";
import { GroupEditing, GroupView } from "./groups/Groups";
import { archiveActions } from "./main/actions";
import { EncryptionDialog } from "./main/EncryptionDialog";
import { CableIcon, PhoneIcon, PortIcon, TrustIcon, TrustPhone } from "./main/icons";
import { LocationsDialog } from "./main/LocationsDialog";
import { browserDeps, createMainController, type MainController, type MainState } from "./main/mainState";
import {
  backupAndArchiveButton,
  deviceTree,
  errorBannerText,
  firstPaired,
  opensEncrypted,
  staleReminders,
  trustText,
  type Reminder as StaleReminder,
  type TreeEntry,
} from "./main/selectors";
import { Sidebar } from "./main/Sidebar";
import { UpdateBanner, WelcomeScreen, useMenuRouting, useUpdates } from "./welcome/Welcome";

const TREE_DEFAULT = 320;
const TREE_MIN = 200;
const TREE_MAX = 520;

// The page's one main-window controller; tests make their own with createMainController.
export const mainController: MainController = createMainController(browserDeps());

export function MainWindow(props: { c?: MainController }) {
  const c = props.c ?? mainController;
  const s = useStore(c.store);
  const theme = useTheme();
  const palette = usePalette();
  const actions = useMemo(() => archiveActions(c), [c]);
  const [width, setWidth] = usePersistedWidth(KEYS.treeWidth, TREE_DEFAULT, TREE_MIN, TREE_MAX);
  const sidebarId = useId();
  const [now, setNow] = useState(() => Date.now());

  useEffect(() => c.start(), [c]);
  useMenuRouting(c);
  useUpdates(c);
  useEvent("verify-progress", (p) => c.set({ verifyProgress: p }));

  const tree = useMemo(() => deviceTree(s.devices, s.known, s.archives), [s.devices, s.known, s.archives]);
  // The reminders' clock moves when the tree, storage or dismissed set changes.
  useEffect(() => setNow(Date.now()), [tree, s.storage, s.dismissed, s.backingUp]);
  const reminders = useMemo(() => staleReminders(tree, s.storage, s.dismissed, s.backingUp, now), [tree, s.storage, s.dismissed, s.backingUp, now]);

  const openPreBackup = (udid: string, name: string) => c.set({ preBackup: { udid, name } });
  const header = backupAndArchiveButton(s.devices, s);
  const paired = firstPaired(s.devices);

  const startDrag = (e: React.MouseEvent) => dragColumn(e, setWidth);
  useFocusBackOnClose(s.aiSettingsOpen);

  return (
    <div className="qv-app">
      <header className="qvl-navbar qv-navbar">
        <div className="qv-nav-left">
          <span className="qvl-brand qv-brand">Quillvault</span>
          <span className="qv-nav-sep" aria-hidden="true" />
          <button
            type="button"
            className="qv-button qv-nav-backup"
            disabled={header.disabled}
            title={header.title}
            onClick={() => paired && openPreBackup(paired.udid, paired.name ?? "iOS device")}
          >
            {header.label}
          </button>
        </div>
        <div className="qv-nav-right">
          <AppearanceControls theme={theme} palette={palette} onTheme={setTheme} onPalette={setPalette} />
          <button
            type="button"
            className="qv-button qv-nav-refresh"
            disabled={s.scanning || s.backingUp !== null}
            title="Rescan connected devices and reload your archives"
            onClick={() => void c.refresh()}
          >
            <StableWidthLabel labels={["Refresh", "Scanning…"]} current={s.scanning ? "Scanning…" : "Refresh"} />
          </button>
        </div>
      </header>
      <div className="qv-body">
        <Sidebar id={sidebarId} c={c} actions={actions} tree={tree} width={width} onBackUp={openPreBackup} />
        <PaneDivider
          className="qv-resizer"
          label="Resize the sidebar"
          controls={sidebarId}
          value={width}
          min={TREE_MIN}
          max={TREE_MAX}
          onChange={setWidth}
          onMouseDown={startDrag}
        />
        <main className="qv-mainview">
          <div className="qv-banners">
            {reminders.map((r) => (
              <Reminder key={r.udid} c={c} s={s} r={r} onBackUp={openPreBackup} />
            ))}
            <UpdateBanner c={c} s={s} />
            {s.error !== null && (
              <div className="qv-banner qv-banner-red" role="alert">
                <span className="qv-banner-text">{errorBannerText(s.error)}</span>
                <button type="button" className="qv-banner-close" title="Dismiss this message" aria-label="Dismiss" onClick={() => c.set({ error: null })}>
                  ✕
                </button>
              </div>
            )}
            {s.notice !== null && (
              <div className="qv-banner qv-banner-green" role="status">
                <span className="qv-banner-text">{s.notice}</span>
                <button type="button" className="qv-banner-close" title="Dismiss this message" aria-label="Dismiss" onClick={() => c.set({ notice: null })}>
                  ✕
                </button>
              </div>
            )}
            <BackupBanners c={c} s={s} />
          </div>
          <MainView c={c} s={s} tree={tree} />
        </main>
      </div>
      <BackupDialogs c={c} s={s} />
      <WelcomeScreen c={c} s={s} tree={tree} />
      <GroupEditing c={c} s={s} />
      {s.aiSettingsOpen && <AiSettingsDialog onClose={() => c.set({ aiSettingsOpen: false })} />}
      {s.locationsOpen && <LocationsDialog c={c} actions={actions} tree={tree} />}
      {s.encryptionTarget && (
        <EncryptionDialog
          key={s.encryptionTarget.udid}
          call={c.call}
          udid={s.encryptionTarget.udid}
          name={s.encryptionTarget.name}
          onClose={() => c.set({ encryptionTarget: null })}
          onChanged={(enabled) => {
            const udid = s.encryptionTarget!.udid;
            c.set((st) => ({
              encryption: { ...st.encryption, [udid]: enabled },
              encryptionTarget: null,
              notice: enabled
                ? "Backup encryption turned on. Your next backup will be encrypted and Quillvault will ask for this password to open it."
                : "Backup encryption turned off. Your next backup won't be encrypted.",
            }));
            void c.loadLists();
          }}
        />
      )}
    </div>
  );
}

// A dialog opened from the application menu had no control to give the focus back to.
function useFocusBackOnClose(open: boolean): void {
  const was = useRef(open);
  useEffect(() => {
    if (was.current && !open) focusMainViewIfLost();
    was.current = open;
  }, [open]);
}

function Reminder(p: { c: MainController; s: MainState; r: StaleReminder; onBackUp: (udid: string, name: string) => void }) {
  const { c, s, r } = p;
  const banner = useRef<HTMLDivElement>(null);
  // The focus goes on to what follows the reminder, before it goes.
  const dismiss = () => {
    const el = banner.current;
    if (el) focusFirst(controlAfter(el, el.closest("main")), mainViewControl(el));
    c.set((st) => ({ dismissed: new Set([...st.dismissed, r.udid]) }));
  };
  return (
    <div ref={banner} className="qv-banner qv-banner-amber">
      <span className="qv-banner-text">
        It's been {r.days} days since you last backed up <span className="qv-medium">{r.name}</span>. Back up to keep its history current.
      </span>
      <button
        type="button"
        className="qv-button qv-small qvl-cta"
        disabled={s.backingUp !== null || s.archiving}
        title={`Back up ${r.name} and save a new archive`}
        onClick={() => p.onBackUp(r.udid, r.name)}
      >
        Back up now
      </button>
      <button type="button" className="qv-banner-close" title="Hide this reminder until next launch" aria-label="Dismiss" onClick={dismiss}>
        ✕
      </button>
    </div>
  );
}

function MainView(p: { c: MainController; s: MainState; tree: TreeEntry[] }) {
  const { s } = p;
  if (s.selectedGroup !== null) {
    const group = s.groups.find((g) => g.id === s.selectedGroup);
    return group ? (
      <div key={group.id} className="qv-view-slot" data-group-id={group.id}>
        <GroupView c={p.c} group={group} />
      </div>
    ) : null;
  }
  if (s.selectedBackup !== null) {
    const encrypted = opensEncrypted(s.selectedBackup, s.lastSavedEncrypted, s.archives, s.known);
    // Made anew for every id, so nothing of one backup's state carries into another's.
    return (
      <div key={s.selectedBackup} className="qv-view-slot" data-view-backup-id={s.selectedBackup}>
        <ArchiveBrowser
          udid={s.selectedBackup}
          embedded
          initialOpening={encrypted}
          onGroupsChanged={() => void p.c.loadGroups()}
        />
      </div>
    );
  }
  return <Placeholder c={p.c} s={s} />;
}

function Placeholder(p: { c: MainController; s: MainState }) {
  const { s } = p;
  let body;
  if (s.storage?.missing && s.backingUp === null) {
    body = (
      <>
        <h2>Archive Drive Not Connected</h2>
        <p>Quillvault stores your archives at</p>
        <p className="qv-mono" title={s.storage.path}>
          {homeShortenedPath(s.storage.path)}
        </p>
        <p className="qv-muted">
          That location isn't available right now. Connect the drive that holds your archives, then check again. Nothing has been
          deleted.
        </p>
        <button type="button" className="qv-button qvl-cta" disabled={s.scanning} title="Look for the archive drive again" onClick={() => void p.c.refresh()}>
          <StableWidthLabel labels={["Check Again", "Checking…"]} current={s.scanning ? "Checking…" : "Check Again"} />
        </button>
      </>
    );
  } else if (s.backingUp !== null || s.archiving) {
    body = <BackupPlaceholder s={s} />;
  } else if (s.archives.length === 0) {
    const paired = firstPaired(s.devices);
    body = (
      <>
        <h2>No Backup Loaded</h2>
        <p className="qv-medium">Click on Back Up &amp; Archive</p>
        <p className="qv-muted">Quillvault backs up your iOS device directly and saves a timestamped archive of your messages every time.</p>
        {paired ? (
          <p className="qv-status-line">
            <span className="qv-dot qv-dot-green" aria-hidden="true" />
            {paired.name ?? "Your iOS device"} is connected. Click Back Up &amp; Archive above.
          </p>
        ) : s.devices.length > 0 ? (
          <TrustPanel s={s} />
        ) : (
          <>
            <p>Connect your iOS device with a USB cable.</p>
            <p className="qv-status-line">
              <span className="qv-dot qv-dot-pulse" aria-hidden="true" />
              Looking for your iOS device… it'll appear here automatically.
            </p>
            <TrustHelp />
          </>
        )}
      </>
    );
  } else {
    body = (
      <>
        <h2>No Archive Selected</h2>
        <p className="qv-muted">Select an archive on the left to view its messages.</p>
      </>
    );
  }
  return (
    <div className="qv-placeholder">
      <div className="qv-placeholder-icon">
        <PhoneIcon size={72} />
      </div>
      {body}
    </div>
  );
}

function TrustPanel(p: { s: MainState }) {
  const t = trustText(p.s.pairing);
  return (
    <div className="qv-trust">
      <TrustPhone />
      <div>
        <h3>{t.title}</h3>
        <p>{t.body}</p>
        <p className="qv-status-line">
          <span className="qv-dot qv-dot-pulse" aria-hidden="true" />
          It appears here automatically once trusted.
        </p>
      </div>
    </div>
  );
}

function TrustHelp() {
  const tips = [
    { icon: <TrustIcon />, title: "Tap Trust on the device", body: "The \"Trust This Computer?\" question appears on the iPhone or iPad itself, and asks for the device's passcode." },
    { icon: <CableIcon />, title: "Use a data cable", body: "Some cables only charge. The cable that came with your device always carries data." },
    { icon: <PortIcon />, title: "Plug in directly", body: "Connect straight to a port on the computer, not through a hub, monitor, or keyboard." },
  ];
  return (
    <div className="qv-trust-help">
      <h3>Don't see your device?</h3>
      {tips.map((t) => (
        <div key={t.title} className="qv-tip">
          <span className="qv-tip-icon">{t.icon}</span>
          <span>
            <span className="qv-medium">{t.title}.</span> {t.body}
          </span>
        </div>
      ))}
    </div>
  );
}
