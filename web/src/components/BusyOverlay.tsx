// A modal spinner with a message. Cancel only hides the overlay; the operation goes on.
import { Modal } from "./Modal";

export function BusyOverlay(props: { message: string; onCancel?: () => void }) {
  return (
    <Modal label={props.message} role="alertdialog" busy overlay onCancel={props.onCancel ?? (() => {})}>
      <div className="qv-busy">
        <span className="qv-spinner" aria-hidden="true" />
        <span>{props.message}</span>
        {props.onCancel && (
          <button
            type="button"
            className="qv-button qv-small"
            title="Dismiss this and keep working. The operation finishes in the background"
            onClick={props.onCancel}
          >
            Cancel
          </button>
        )}
      </div>
    </Modal>
  );
}
