// The backup encryption dialog of one device: reads the device's setting, explains what
// switching it means, takes the password and switches it.
import { useEffect, useState } from "react";
import { Modal } from "../../components/Modal";
import { StableWidthLabel } from "../../components/StableWidthLabel";
import type { Call } from "./mainState";

// Contract: `onChanged(enabled)` after the device took the new setting; `onClose` on Cancel or
// Escape without a change.
export function EncryptionDialog(props: {
  call: Call;
  udid: string;
  name: string;
  onChanged: (enabled: boolean) => void;
  onClose: () => void;
}) {
  const [loading, setLoading] = useState(true);
  const [encrypted, setEncrypted] = useState(false);
  const [password, setPassword] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const [applying, setApplying] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [ack, setAck] = useState(false);

  useEffect(() => {
    let live = true;
    void props.call("get_backup_encryption", { udid: props.udid }).then((r) => {
      if (!live) return;
      if (r.ok) setEncrypted(r.value);
      else {
        setEncrypted(false);
        setError(String(r.error));
      }
      setLoading(false);
    });
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.udid]);

  const turningOn = !encrypted;
  const mismatch = turningOn && confirmation !== "" && confirmation !== password;
  const canApply = !applying && password !== "" && (turningOn ? confirmation === password : ack);

  const apply = async () => {
    if (!canApply) return;
    setApplying(true);
    setError(null);
    const r = await props.call("set_backup_encryption", { udid: props.udid, enable: turningOn, password });
    if (r.ok) {
      props.onChanged(turningOn);
      return;
    }
    setError(String(r.error));
    setApplying(false);
  };

  const applyLabel = applying ? "Applying…" : turningOn ? "Turn On Encryption" : "Turn Off Encryption";
  return (
    <Modal label={`Backup encryption for ${props.name}`} onCancel={() => !applying && props.onClose()} className="qv-encryption">
      <h2>Backup Encryption: {props.name}</h2>
      {loading ? (
        <p className="qv-muted">Checking current setting…</p>
      ) : (
        <form
          onSubmit={(ev) => {
            ev.preventDefault();
            void apply();
          }}
        >
          <p>
            Backups for this device are currently <strong>{encrypted ? "encrypted" : "not encrypted"}</strong>.
          </p>
          {turningOn ? (
            <>
              <div className="qv-box qv-box-amber">
                <p>This changes a setting for the whole device, not just Quillvault.</p>
                <ul>
                  <li>
                    From now on <strong>every</strong> backup tool (Finder, iMazing, and Quillvault) will need this password to back up or
                    open this device.
                  </li>
                  <li>
                    <strong>The password can't be recovered.</strong> If you lose it, you can't open any past backup or even turn encryption
                    back off. The only way out is erasing the device.
                  </li>
                </ul>
              </div>
              <p>Choose a strong password and keep it somewhere safe (a password manager).</p>
              <label className="qv-field">
                New backup password
                <input type="password" autoFocus data-autofocus value={password} onChange={(e) => setPassword(e.target.value)} />
              </label>
              <label className="qv-field">
                Confirm password
                <input type="password" value={confirmation} onChange={(e) => setConfirmation(e.target.value)} />
              </label>
              {mismatch && <p className="qv-red">Passwords don't match.</p>}
            </>
          ) : (
            <>
              <div className="qv-box qv-box-red">
                <p>This lowers the security of every backup of this device.</p>
                <p>
                  Encryption is a device-wide iOS setting, so turning it off affects <strong>all</strong> backup tools, not just Quillvault.
                  Future backups (and the archives made from them) will be stored <strong>unencrypted</strong>. Archives you've already
                  saved stay encrypted. Most people should leave this on.
                </p>
              </div>
              <p>Enter the current backup password to turn encryption off.</p>
              <label className="qv-field">
                Current backup password
                <input type="password" autoFocus data-autofocus value={password} onChange={(e) => setPassword(e.target.value)} />
              </label>
              <label className="qv-check-row">
                <input type="checkbox" checked={ack} onChange={(e) => setAck(e.target.checked)} />
                I understand this turns off encryption for this device in every app, not just Quillvault.
              </label>
            </>
          )}
          {error && <p className="qv-red">{error}</p>}
          <div className="qv-dialog-foot">
            <button type="button" className="qv-button" disabled={applying} title="Close without changing encryption" onClick={props.onClose}>
              Cancel
            </button>
            <button
              type="submit"
              className={"qv-button " + (turningOn ? "qvl-cta" : "qv-danger")}
              disabled={!canApply}
              title={turningOn ? "Set this password on the device. Future backups will be encrypted" : "Turn encryption off for this device in every backup tool"}
            >
              <StableWidthLabel labels={["Turn On Encryption", "Turn Off Encryption", "Applying…"]} current={applyLabel} />
            </button>
          </div>
        </form>
      )}
      {loading && (
        <div className="qv-dialog-foot">
          <button type="button" className="qv-button" title="Close without changing encryption" onClick={props.onClose}>
            Cancel
          </button>
        </div>
      )}
    </Modal>
  );
}
