// Draws the page-wide status overlay above everything else.
import { useEffect, useState } from "react";
import { Modal } from "./Modal";
import { status, type StatusState } from "./status";

export function StatusOverlay() {
  const [s, setS] = useState<StatusState>(status.current());
  useEffect(() => status.subscribe(setS), []);
  if (s.kind === "none") return null;
  if (s.kind === "busy") {
    return (
      <div className="qv-status-layer">
        <Modal label={s.label} role="alertdialog" busy overlay onCancel={() => {}}>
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
      <Modal label={s.text} overlay onCancel={status.hide}>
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
