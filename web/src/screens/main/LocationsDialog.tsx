// The storage locations dialog: every archive location with its state, the default, and a
// location per device when there is more than one to choose from.
import { Modal } from "../../components/Modal";
import { byteSizeLabel, homeShortenedPath, locationDisplayName } from "../../format";
import { useStore } from "../../state/store";
import type { ArchiveActions } from "./actions";
import type { MainController } from "./mainState";
import type { TreeEntry } from "./selectors";

export function LocationsDialog(props: { c: MainController; actions: ArchiveActions; tree: TreeEntry[] }) {
  const s = useStore(props.c.store);
  const close = () => props.c.set({ locationsOpen: false });
  const { actions } = props;
  return (
    <Modal label="Storage locations" onCancel={close} className="qv-locations">
      <div className="qv-dialog-head">
        <h2>Storage locations</h2>
        <button type="button" className="qv-icon-button" title="Close" aria-label="Close" onClick={close}>
          ✕
        </button>
      </div>
      <p className="qv-muted">
        Your archives are kept across every location below. New backups go to the <strong>default</strong>. A disconnected
        drive stays listed and its archives come back when you reconnect it.
      </p>
      {s.locations.length === 0 ? (
        <p>No locations yet. Add one below.</p>
      ) : (
        <ul className="qv-location-list">
          {s.locations.map((l) => (
            <li key={l.root} className="qv-location">
              <div className="qv-location-text">
                <div>
                  <span className="qv-mono" title={l.root}>
                    {homeShortenedPath(l.root)}
                  </span>
                  {l.is_default && <span className="qv-tag qv-tag-select">Default</span>}
                  {!l.connected && <span className="qv-tag qv-tag-amber">Not connected</span>}
                </div>
                <div className="qv-row-sub">
                  {l.connected ? (l.free_bytes != null ? `${byteSizeLabel(l.free_bytes)} free` : "connected") : "drive unplugged"}
                </div>
              </div>
              {l.connected && !l.is_default && (
                <button type="button" className="qv-button qv-small" title="New backups + archives will go here" onClick={() => void actions.makeDefault(l.root)}>
                  Make default
                </button>
              )}
              <button
                type="button"
                className="qv-button qv-small"
                title="Stop tracking this location. Files on the drive are left untouched"
                onClick={() => void actions.forget(l.root)}
              >
                Forget
              </button>
            </li>
          ))}
        </ul>
      )}
      {s.locations.length >= 2 && props.tree.length > 0 && (
        <section className="qv-device-locations">
          <h3>Where each phone backs up</h3>
          <p className="qv-muted">A phone's new backups go to its own location; the rest follow the default.</p>
          {props.tree.map((e) => (
            <label key={e.udid} className="qv-device-location">
              <span>{e.name}</span>
              <select value={s.deviceLocations[e.udid] ?? ""} onChange={(ev) => void actions.setDeviceLocation(e.udid, ev.target.value)}>
                <option value="">Default</option>
                {s.locations.map((l) => (
                  <option key={l.root} value={l.root}>
                    {locationDisplayName(l.root) + (l.connected ? "" : " (not connected)")}
                  </option>
                ))}
              </select>
            </label>
          ))}
        </section>
      )}
      <div className="qv-dialog-foot">
        <button type="button" className="qv-button" onClick={() => void actions.addLocation()}>
          + Add a location…
        </button>
        <button type="button" className="qv-button qvl-cta" onClick={close}>
          Done
        </button>
      </div>
    </Modal>
  );
}
