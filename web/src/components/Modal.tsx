// The frame of every dialog: a panel centred over a full-window backdrop, modal, with the
// focus trap; Escape runs the dialog's cancel action while it is the top modal. `layer` puts it
// above modals of a lower layer whenever they open. Its own polite status region speaks while it
// is the top modal.
import { useEffect, useRef, type ReactNode } from "react";
import { handOverAnnouncement } from "./announce";
import { trapFocus } from "./focusTrap";
import { LiveRegion } from "./LiveRegion";

export function Modal(props: {
  label: string;
  onCancel: () => void;
  overlay?: boolean;
  role?: "dialog" | "alertdialog";
  busy?: boolean;
  layer?: number;
  className?: string;
  // Replaces the backdrop's shade (for example the lightbox's darker layer).
  backdropClassName?: string;
  // Called for a click on the backdrop itself, not on the panel.
  onBackdropClick?: () => void;
  // A panel without the dialog's own background, padding and shadow.
  bare?: boolean;
  children: ReactNode;
}) {
  const panel = useRef<HTMLDivElement>(null);
  const cancel = useRef(props.onCancel);
  cancel.current = props.onCancel;

  const layer = props.layer ?? 0;
  useEffect(() => {
    const el = panel.current;
    if (!el) return;
    const release = trapFocus(el, () => cancel.current(), layer);
    return () => {
      release();
      handOverAnnouncement(el);
    };
  }, [layer]);

  return (
    <div
      className={"qv-backdrop " + (props.backdropClassName ?? (props.overlay ? "qv-backdrop-strong" : ""))}
      onClick={(e) => {
        if (e.target === e.currentTarget) props.onBackdropClick?.();
      }}
    >
      <div
        ref={panel}
        className={(props.bare ? "" : "qv-panel ") + (props.className ?? "")}
        role={props.role ?? "dialog"}
        aria-modal="true"
        aria-label={props.label}
        aria-busy={props.busy ? "true" : undefined}
        tabIndex={-1}
      >
        {props.children}
        <LiveRegion panel={panel} />
      </div>
    </div>
  );
}
