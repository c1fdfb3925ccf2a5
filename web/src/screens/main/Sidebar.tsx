// The device sidebar: one section per device-tree entry (connection, switches, Back up, the
// latest sync and the archives), the groups, Import, and the storage footer.
import type { ArchiveInfo } from "../../bridge/records";
import { StableWidthLabel } from "../../components/StableWidthLabel";
import { archiveSummaryLabel, byteSizeLabel, homeShortenedPath, locationDisplayName } from "../../format";
import { useStore } from "../../state/store";
import { flowOf } from "../backup/BackupFlow";
import { GroupMarker } from "../groups/Marker";
import type { ArchiveActions } from "./actions";
import { DownloadIcon, LockIcon, ShieldIcon, UploadIcon, UsbIcon, WifiIcon } from "./icons";
import type { MainController, MainState } from "./mainState";
import {
  archiveButton,
  archiveDateParts,
  encryptionBadge,
  importButton,
  plural,
  showsLatestSync,
  storageSummary,
  trustBadgeLabel,
  trustText,
  wifiBadge,
  type TreeEntry,
} from "./selectors";

const NOT_CONNECTED_ROW = "That archive is on a location that isn't connected. Reconnect the drive to open it.";

export function Sidebar(props: {
  // The id the sidebar's divider names as the pane it resizes.
  id?: string;
  c: MainController;
  actions: ArchiveActions;
  tree: TreeEntry[];
  width: number;
  onBackUp: (udid: string, name: string) => void;
}) {
  const s = useStore(props.c.store);
  const { tree } = props;
  const running = s.backingUp !== null;
  const select = (id: string) => props.c.set({ selectedBackup: id, selectedGroup: null });

  return (
    <aside id={props.id} className="qv-sidebar" style={{ width: props.width }} aria-label="Devices and archives">
      <div className="qv-side-scroll">
        {s.initialLoadDone && tree.length === 0 && (
          <div className="qv-side-empty">
            {s.storage?.missing ? (
              <>
                <h3>Archive drive not connected</h3>
                <p>Your archives live on a drive that isn't available right now.</p>
              </>
            ) : (
              <>
                <h3>No Quillvault Archives</h3>
                <p>Click on Back Up &amp; Archive.</p>
              </>
            )}
          </div>
        )}
        {tree.map((e) => (
          <DeviceSection key={e.udid} e={e} s={s} props={props} running={running} select={select} />
        ))}
        {s.groups.length > 0 && (
          <section className="qv-side-groups">
            <h4 className="qv-side-heading">Groups</h4>
            {s.groups.map((g) => (
              <button
                key={g.id}
                type="button"
                className={"qv-row qv-group-row" + (s.selectedGroup === g.id ? " qv-selected" : "")}
                title={`Open ${g.name}: its conversations across every device`}
                onClick={() => props.c.set({ selectedGroup: g.id, selectedBackup: null })}
              >
                <GroupMarker emoji={g.icon} colour={g.color} />
                <span>{g.name}</span>
              </button>
            ))}
          </section>
        )}
      </div>
      <ImportButton s={s} actions={props.actions} />
      <StorageFooter s={s} actions={props.actions} c={props.c} />
    </aside>
  );
}

function DeviceSection(p: {
  e: TreeEntry;
  s: MainState;
  props: Parameters<typeof Sidebar>[0];
  running: boolean;
  select: (id: string) => void;
}) {
  const { e, s } = p;
  const total = e.archives.reduce((n, a) => n + a.total_bytes, 0);
  const headTitle = e.archives.length > 0 ? `${e.name}: ${plural(e.archives.length, "archive")}, ${byteSizeLabel(total)} total` : e.name;
  const d = e.device;
  const thisBackingUp = s.backingUp === e.udid;
  return (
    <section className="qv-device" aria-label={e.name}>
      <div className="qv-device-head">
        <span className="qv-device-name" title={headTitle}>
          {e.name}
        </span>
        {d && (
          <span
            className="qv-conn"
            title={d.connection === "usb" ? "Connected over USB" : "Connected over Wi-Fi"}
            aria-label={d.connection === "usb" ? "Connected over USB" : "Connected over Wi-Fi"}
            role="img"
          >
            {d.connection === "usb" ? <UsbIcon /> : <WifiIcon />}
          </span>
        )}
        {d?.paired && <PairedButtons e={e} s={s} p={p} />}
        {d && !d.paired && (
          <span className="qv-trust-badge" title={trustText(s.pairing).body}>
            {trustBadgeLabel(s.pairing)}
          </span>
        )}
      </div>
      {showsLatestSync(e) && (
        <div className="qv-latest">
          <button
            type="button"
            className={"qv-row" + (s.selectedBackup === e.udid ? " qv-selected" : "")}
            data-backup-id={e.udid}
            disabled={thisBackingUp}
            title={thisBackingUp ? "Syncing now. View it once the backup finishes" : "View this backup's messages"}
            onClick={() => p.select(e.udid)}
          >
            <span className="qv-row-main">Latest sync</span>
            <span className="qv-row-sub qv-amber">Not archived yet</span>
          </button>
          <button
            type="button"
            className="qv-button qv-small qv-archive-now"
            disabled={s.archiving || p.running || s.backupFlowBusy || s.storage?.missing === true}
            title="Save this backup as a permanent archive"
            onClick={() => void flowOf(p.props.c).archiveNow(e.udid)}
          >
            <StableWidthLabel labels={["Archive now", "Archiving…"]} current={s.archivingUdid === e.udid ? "Archiving…" : "Archive now"} />
          </button>
        </div>
      )}
      {e.archives.map((a) => (
        <ArchiveRow key={a.id} a={a} e={e} s={s} p={p} />
      ))}
    </section>
  );
}

function PairedButtons(p: { e: TreeEntry; s: MainState; p: Parameters<typeof DeviceSection>[0] }) {
  const { e, s } = p;
  const d = e.device!;
  const running = s.backingUp !== null;
  const enc = encryptionBadge(s.encryption[e.udid], running);
  const wifi = wifiBadge(s.wifi[e.udid], d, running);
  const { c, actions, onBackUp } = p.p.props;
  return (
    <span className="qv-device-buttons">
      <button
        type="button"
        className={"qv-badge" + (s.encryption[e.udid] === true ? " qv-green" : "")}
        disabled={enc.disabled}
        title={enc.title}
        aria-label={enc.label}
        onClick={() => c.set({ encryptionTarget: { udid: e.udid, name: e.name } })}
      >
        <LockIcon open={s.encryption[e.udid] !== true} />
      </button>
      <button
        type="button"
        className={"qv-badge" + (s.wifi[e.udid] === true ? " qv-accent" : "")}
        disabled={wifi.disabled}
        title={wifi.title}
        aria-label={wifi.label}
        onClick={() => void actions.toggleWifi(e.udid, e.name, s.wifi[e.udid] === true)}
      >
        <WifiIcon off={s.wifi[e.udid] !== true} />
      </button>
      <button
        type="button"
        className="qv-button qv-small qvl-cta"
        disabled={running || s.archiving || s.storage?.missing === true}
        title={`Back up ${e.name} and save a new archive`}
        onClick={() => onBackUp(e.udid, e.name)}
      >
        <StableWidthLabel labels={["Back up", "Backing up…"]} current={s.backingUp === e.udid ? "Backing up…" : "Back up"} />
      </button>
    </span>
  );
}

function ArchiveRow(p: { a: ArchiveInfo; e: TreeEntry; s: MainState; p: Parameters<typeof DeviceSection>[0] }) {
  const { a, e, s } = p;
  const { c, actions } = p.p.props;
  const selected = s.selectedBackup === a.id;
  const busy = { backingUp: s.backingUp, exporting: s.exporting, verifying: s.verifying, deleting: s.deleting, verifyProgress: s.verifyProgress };
  const ex = archiveButton("export", a, busy);
  const ve = archiveButton("verify", a, busy);
  const de = archiveButton("delete", a, busy);
  let second = a.encrypted && a.message_count === 0 ? "Locked" : archiveSummaryLabel(a);
  if (!a.connected) second += ` · on ${locationDisplayName(a.location)}, not connected`;
  // A narrow sidebar wraps the line between its parts, never inside the size.
  const [date, time] = archiveDateParts(a.created_ms);
  const first = (
    <span>
      {date}
      <span className="qv-nowrap">{time}</span>
      {date + time !== "" && " · "}
      <span className="qv-nowrap">{byteSizeLabel(a.total_bytes)}</span>
    </span>
  );
  return (
    <div
      className={"qv-archive" + (selected ? " qv-selected" : "") + (a.connected ? "" : " qv-dim")}
      data-archive-id={a.id}
    >
      <button
        type="button"
        className="qv-row"
        data-backup-id={a.id}
        title={a.connected ? "View this archive's messages" : "On a location that isn't connected. Reconnect the drive to open"}
        onClick={() => (a.connected ? p.p.select(a.id) : c.set({ error: NOT_CONNECTED_ROW }))}
      >
        <span className="qv-row-main">
          {a.encrypted && (
            <span role="img" aria-label="Encrypted: password required" className="qv-inline-icon">
              <LockIcon size={12} />
            </span>
          )}
          {first}
        </span>
        <span className="qv-row-sub">{second}</span>
      </button>
      <span className="qv-archive-buttons">
        <button type="button" className="qv-icon-button" disabled={ex.disabled} title={ex.title} aria-label="Export" onClick={() => void actions.exportArchive(a, e.name)}>
          {ex.busyText ?? <DownloadIcon />}
        </button>
        <button type="button" className="qv-icon-button" disabled={ve.disabled} title={ve.title} aria-label="Verify" onClick={() => void actions.verifyArchive(a)}>
          {ve.busyText ?? <ShieldIcon />}
        </button>
        <button type="button" className="qv-icon-button" disabled={de.disabled} title={de.title} aria-label="Delete" onClick={() => void actions.deleteArchive(a)}>
          {de.busyText ?? "✕"}
        </button>
      </span>
    </div>
  );
}

function ImportButton(p: { s: MainState; actions: ArchiveActions }) {
  const b = importButton(p.s.storage, p.s.importing, p.s.backingUp);
  return (
    <div className="qv-side-import">
      <button type="button" className="qv-button qv-small qv-wide" disabled={b.disabled} title={b.title} onClick={() => void p.actions.importArchive()}>
        <UploadIcon />
        <StableWidthLabel labels={["Import Archive…", "Importing…"]} current={p.s.importing ? "Importing…" : "Import Archive…"} />
      </button>
    </div>
  );
}

function StorageFooter(p: { s: MainState; actions: ArchiveActions; c: MainController }) {
  const { s } = p;
  const summary = storageSummary(s.archives, s.storage, byteSizeLabel);
  return (
    <footer className="qv-storage">
      <div className="qv-storage-text">
        <div className="qv-storage-label">
          Archives stored in{summary && <span className="qv-storage-summary">{summary}</span>}
        </div>
        {s.storage ? (
          <div className="qv-storage-line">
            <span className="qv-storage-path" title={s.storage.path}>
              {homeShortenedPath(s.storage.path)}
            </span>
            {s.storage.missing && <span className="qv-tag qv-tag-amber">Not connected</span>}
          </div>
        ) : (
          <div className="qv-storage-path qv-amber">No folder chosen yet</div>
        )}
      </div>
      {s.storage ? (
        <button type="button" className="qv-button qv-small" title="Manage where your archives are stored" onClick={() => p.c.set({ locationsOpen: true })}>
          Locations…
        </button>
      ) : (
        <button type="button" className="qv-button qv-small" title="Pick the folder where your archives are stored" onClick={() => void p.actions.chooseStorage()}>
          Choose…
        </button>
      )}
    </footer>
  );
}
