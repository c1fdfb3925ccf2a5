// Draws the page-wide status overlay above everything else.
import { Modal } from "./Modal";
import { statusStore, status } from "./status";
import { useStore } from "../state/store";

// Above every other modal, whenever either opened.
const STATUS_LAYER = 1;

export function StatusOverlay() {
  const s = useStore(statusStore);
  if (s.kind === "none") return null;
  // Keyed by kind: busy and done are two modals, so done takes the focus (its OK button) when
  // it replaces busy, and Enter dismisses it.
  if (s.kind === "busy") {
    return (
      <div className="qv-status-layer">
        <Modal key="busy" label={s.label} role="alertdialog" busy overlay layer={STATUS_LAYER} onCancel={() => {}}>
          <div className="qv-busy">
            <span className="qv-spinner" aria-hidden="true" />
            <span>{s.label}</span>
          </div>
        </Modal>
      </div>
    );
  }
  return (
    <div className="qv-status-layer">
      <Modal key="done" label={s.text} overlay layer={STATUS_LAYER} onCancel={status.hide}>
        <div className="qv-done">
          <span className="qv-check" aria-hidden="true">
            ✓
          </span>
          <span>{s.text}</span>
          <button type="button" className="qv-button qvl-cta" data-autofocus onClick={status.hide}>
            OK
          </button>
        </div>
      </Modal>
    </div>
  );
}
