// Backup flow: the pre-backup dialog with its confirmations, the run with its progress and
// notes, cancel, the failure banners and Save Encrypted Archive.
import { useEffect, useState } from "react";
import { listen } from "../../bridge";
import type { EventName, Events } from "../../bridge";
import { Modal } from "../../components/Modal";
import { StableWidthLabel } from "../../components/StableWidthLabel";
import { LockIcon } from "../main/icons";
import type { Call, MainController, MainState } from "../main/mainState";
import { backingUpText, backupBusy, backupFlow, progressPanel, type BackupFlowActions } from "./flow";

// One flow per controller, so every caller shares it.
const flows = new WeakMap<MainController, BackupFlowActions>();
export function flowOf(c: MainController): BackupFlowActions {
  let f = flows.get(c);
  if (!f) {
    f = backupFlow(c);
    flows.set(c, f);
  }
  return f;
}

const deviceName = (s: MainState, udid: string | null) => (udid ? (s.devices.find((d) => d.udid === udid)?.name ?? null) : null);

// The backup error banner and the progress panel, in the main view's banner area.
export function BackupBanners(p: { c: MainController; s: MainState }) {
  const { s } = p;
  const flow = flowOf(p.c);
  return (
    <>
      {s.backupError !== null && (
        <div className="qv-banner qv-banner-red" role="alert" data-backup-error={s.backupError.kind}>
          <span className="qv-banner-text">{s.backupError.message}</span>
          {s.backupError.retryable && !backupBusy(s) && (
            <button
              type="button"
              className="qv-button qv-small"
              title="Run the backup again"
              onClick={() => s.lastBackupUdid && void flow.run(s.lastBackupUdid)}
            >
              Try again
            </button>
          )}
          <button
            type="button"
            className="qv-banner-close"
            title="Dismiss this message"
            aria-label="Dismiss"
            onClick={() => p.c.set({ backupError: null })}
          >
            ✕
          </button>
        </div>
      )}
      {s.backingUp !== null && <ProgressPanel s={s} flow={flow} />}
    </>
  );
}

function ProgressPanel(p: { s: MainState; flow: BackupFlowActions }) {
  const { s } = p;
  const panel = progressPanel(s, deviceName(s, s.backingUp));
  return (
    <div className="qv-backup-panel" role="status" aria-label="Backup progress">
      <div className="qv-backup-head">
        <span className="qv-backup-title">{panel.title}</span>
        {panel.showCancel && (
          <button
            type="button"
            className="qv-button qv-small"
            disabled={s.cancelling}
            title="Stop this backup. Your previous archives are untouched"
            onClick={() => void p.flow.cancel()}
          >
            <StableWidthLabel labels={["Cancel", "Cancelling…"]} current={s.cancelling ? "Cancelling…" : "Cancel"} />
          </button>
        )}
      </div>
      <div className="qv-backup-track">
        {panel.bar === null ? (
          // Keyed apart from the filled bar, so the fill never shrinks from the stripes' full width.
          <div key="stripes" className="qv-backup-fill qvl-progress-indeterminate" style={{ width: "100%" }} />
        ) : (
          <div
            key="fill"
            className="qv-backup-fill"
            role="progressbar"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={Math.round(panel.bar)}
            style={{ width: `${panel.bar}%` }}
          />
        )}
      </div>
      {panel.times && (
        <div className="qv-backup-times">
          <span>{panel.times.elapsed}</span>
          <span>{panel.times.right}</span>
        </div>
      )}
      {panel.note !== null && <div className="qv-box qv-box-amber qv-backup-note">{panel.note}</div>}
      {panel.estimate !== null && <p className="qv-backup-estimate">{panel.estimate}</p>}
    </div>
  );
}

// The main view's placeholder while a backup runs ("Backing Up…") or "Archive now" saves an
// archive ("Archiving…").
export function BackupPlaceholder(p: { s: MainState }) {
  if (p.s.backingUp !== null) {
    return (
      <>
        <h2>Backing Up…</h2>
        <p>{backingUpText(p.s.estimate)}</p>
        <p className="qv-muted">A timestamped archive of your messages will be saved and opened automatically when it finishes.</p>
      </>
    );
  }
  return (
    <>
      <h2>Archiving…</h2>
      <p>Saving a permanent, timestamped snapshot of this backup. It will open automatically when it's ready.</p>
    </>
  );
}

// The page-long listeners of the run's events.
function useBackupEvents(c: MainController) {
  useEffect(() => {
    const handlers: { [K in EventName]?: (payload: Events[K]) => void } = {
      "backup-progress": (progress) => c.set({ progress }),
      // A note clears the progress: the bar stays striped until the next progress event.
      "backup-note": (n) => c.set(n.message === "" ? { note: null } : { note: n.message, progress: null }),
      "backup-phase": (phase) => c.set({ archivingPhase: phase === "archiving" }),
    };
    let gone = false;
    const unlistens: (() => void)[] = [];
    for (const [name, handler] of Object.entries(handlers)) {
      void listen(name as EventName, handler as (p: unknown) => void)
        .then((u) => {
          if (gone) u();
          else unlistens.push(u);
        })
        .catch(() => {}); // no shell, no events: the flow still runs
    }
    return () => {
      gone = true;
      for (const u of unlistens) u();
    };
  }, [c]);
}

// The pre-backup dialog (opened by setting `preBackup`) and the flow's other dialogs.
export function BackupDialogs(p: { c: MainController; s: MainState }) {
  const { c, s } = p;
  const flow = flowOf(c);
  useBackupEvents(c);
  const blocked = backupBusy(s) || s.archiving;

  // Asked for while a run is under way or an archive is saved (the menu item, say): nothing opens.
  useEffect(() => {
    if (s.preBackup !== null && blocked) c.set({ preBackup: null });
  }, [c, s.preBackup, blocked]);
  // The encryption dialog opened from the pre-backup dialog has closed: a fresh pre-backup
  // dialog comes back.
  useEffect(() => {
    if (s.encryptionTarget === null && s.pendingPreBackup !== null) {
      c.set((st) => ({ preBackup: st.pendingPreBackup, pendingPreBackup: null, preBackupSeq: st.preBackupSeq + 1 }));
    }
  }, [c, s.encryptionTarget, s.pendingPreBackup]);

  return (
    <>
      {s.preBackup !== null && !blocked && (
        <PreBackupDialog
          key={`${s.preBackup.udid}\n${s.preBackupSeq}`}
          call={c.call}
          target={s.preBackup}
          known={s.encryption[s.preBackup.udid]}
          onEncryption={(udid, value) => c.set((st) => ({ encryption: { ...st.encryption, [udid]: value } }))}
          onClose={() => c.set({ preBackup: null })}
          onChangeEncryption={() => c.set((st) => ({ pendingPreBackup: st.preBackup, preBackup: null, encryptionTarget: st.preBackup }))}
          onStart={() => {
            const udid = s.preBackup!.udid;
            c.set({ preBackup: null });
            void flow.run(udid);
          }}
        />
      )}
      {s.passwordTarget !== null && (
        <SaveEncryptedDialog
          key={s.passwordTarget.udid}
          name={s.passwordTarget.name}
          save={(password) => flow.saveEncrypted(s.passwordTarget!.udid, password)}
          onSaved={flow.encryptedSaved}
          onClose={() => c.set({ passwordTarget: null })}
        />
      )}
    </>
  );
}

function PreBackupDialog(p: {
  call: Call;
  target: { udid: string; name: string };
  known: boolean | undefined;
  onEncryption: (udid: string, value: boolean) => void;
  onClose: () => void;
  onChangeEncryption: () => void;
  onStart: () => void;
}) {
  const [checking, setChecking] = useState(true);
  const [encrypted, setEncrypted] = useState<boolean | undefined>(p.known);
  useEffect(() => {
    let live = true;
    void p.call("get_backup_encryption", { udid: p.target.udid }).then((r) => {
      if (!live) return;
      if (r.ok) {
        setEncrypted(r.value);
        p.onEncryption(p.target.udid, r.value);
      }
      setChecking(false);
    });
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [p.target.udid]);

  const showChecking = checking && encrypted === undefined;
  const name = p.target.name;
  return (
    <Modal label={`Back up ${name}`} onCancel={p.onClose} className="qv-prebackup">
      <h2>Back Up {name}</h2>
      {showChecking ? (
        <p className="qv-muted">Checking encryption…</p>
      ) : encrypted === true ? (
        <div className="qv-box qv-box-green qv-enc-box">
          <LockIcon size={20} />
          <div>
            <p className="qv-medium">This backup will be encrypted</p>
            <p>Its archive is protected by your device's backup password. Nobody can read it without that password.</p>
          </div>
        </div>
      ) : (
        <div className="qv-box qv-box-amber qv-enc-box">
          <LockIcon size={20} open />
          <div>
            <p className="qv-medium">This backup will NOT be encrypted</p>
            <p>Its archive is saved in the clear. Anyone with access to the files can read your messages.</p>
          </div>
        </div>
      )}
      <button type="button" className="qv-link-button" title="Turn backup encryption on or off before backing up" onClick={p.onChangeEncryption}>
        Change encryption (device-wide setting)…
      </button>
      <div className="qv-dialog-foot">
        <button type="button" className="qv-button" title="Close without backing up" onClick={p.onClose}>
          Cancel
        </button>
        <button
          type="button"
          className="qv-button qvl-cta"
          disabled={checking}
          title="Copy this device's messages to your Mac and save them as an archive"
          onClick={p.onStart}
        >
          Back Up &amp; Archive
        </button>
      </div>
    </Modal>
  );
}

const SAVE_LABELS = ["Save Archive", "Saving…"];

// Contract: `save(password)` unlocks and archives, answering the new id or the failure text;
// `onSaved(id)` after it succeeded; `onClose` for "Not now" or Escape.
function SaveEncryptedDialog(p: {
  name: string;
  save: (password: string) => Promise<{ id: string } | { error: string }>;
  onSaved: (id: string) => void;
  onClose: () => void;
}) {
  const [password, setPassword] = useState("");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const submit = async () => {
    if (password === "" || saving) return;
    setSaving(true);
    setError(null);
    const r = await p.save(password);
    if ("id" in r) {
      p.onSaved(r.id);
      return;
    }
    setError(r.error);
    setSaving(false);
  };
  return (
    <Modal label="Save encrypted archive" onCancel={() => !saving && p.onClose()} className="qv-save-encrypted">
      <form
        onSubmit={(ev) => {
          ev.preventDefault();
          void submit();
        }}
      >
        <h2>Save Encrypted Archive</h2>
        <p>{p.name}'s backup is encrypted, so its archive is too. Enter the backup password to finish saving this archive.</p>
        <label className="qv-field">
          <input
            type="password"
            placeholder="Backup password"
            aria-label="Backup password"
            autoFocus
            data-autofocus
            value={password}
            onChange={(e) => setPassword(e.target.value)}
          />
        </label>
        {error !== null && <p className="qv-red">{error}</p>}
        <p className="qv-small-print">
          Quillvault remembers this for the session, so you won't be asked again for this device until you quit. Kept in memory only, never
          written to disk. The backup itself is safe on disk; you can also do this later from the device's "Not archived yet" row.
        </p>
        <div className="qv-dialog-foot">
          <button type="button" className="qv-button" disabled={saving} title="Skip for now. You can archive later from the device's row" onClick={p.onClose}>
            Not now
          </button>
          <button
            type="submit"
            className="qv-button qvl-cta"
            disabled={password === "" || saving}
            title="Unlock the backup with this password and finish saving the archive"
          >
            <StableWidthLabel labels={SAVE_LABELS} current={saving ? "Saving…" : "Save Archive"} />
          </button>
        </div>
      </form>
    </Modal>
  );
}
