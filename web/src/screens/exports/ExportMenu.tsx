// The export pop-up menus: one button that opens a menu of export items, used by the Export
// menu of the conversation header bar and by the group view's "Export all".
import { useRef, useState, type ReactNode } from "react";
import { StableWidthLabel } from "../../components/StableWidthLabel";
import { useFocusBackWhenDone } from "../../components/focusBack";
import { menuKeyDown } from "../../components/menuKeys";
import { usePopupMenu } from "../../components/popupMenu";
import type { Exports } from "./useExports";

export interface MenuItem {
  label: string;
  title: string;
  run: () => void;
  disabled?: boolean;
}

export interface ExportMenuButtonProps {
  // The button's label, and the one it shows while `busy`; both keep its width.
  label: string;
  busyLabel: string;
  // While it runs the button is disabled; when it ends the focus comes back to the button.
  busy: boolean;
  disabled: boolean;
  title: string;
  menuLabel: string;
  menuClassName: string;
  // "separator" draws a rule between items.
  items: (MenuItem | "separator")[];
  // Drawn after the menu, beside the button.
  children?: ReactNode;
}

export function ExportMenuButton(p: ExportMenuButtonProps) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  usePopupMenu(open, () => setOpen(false), menuRef, button);
  useFocusBackWhenDone(p.busy, button);

  const item = (it: MenuItem) => (
    <button
      key={it.label}
      type="button"
      role="menuitem"
      tabIndex={-1}
      title={it.title}
      disabled={it.disabled ?? false}
      onClick={() => {
        setOpen(false);
        it.run();
      }}
    >
      {it.label}
    </button>
  );

  return (
    <span className="qv-export">
      <button
        ref={button}
        type="button"
        className="qv-button"
        disabled={p.disabled}
        title={p.title}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <StableWidthLabel labels={[p.label, p.busyLabel]} current={p.busy ? p.busyLabel : p.label} />
      </button>
      {open && (
        <div
          ref={menuRef}
          className={p.menuClassName}
          role="menu"
          aria-label={p.menuLabel}
          onKeyDown={(e) => menuKeyDown(e, () => setOpen(false), button.current)}
        >
          {p.items.map((it, i) => (it === "separator" ? <div key={i} role="separator" className="qv-export-separator" /> : item(it)))}
        </div>
      )}
      {p.children}
    </span>
  );
}

// The Export menu and the Print button of the conversation header bar.
export function ExportMenu(props: { exports: Exports }) {
  const x = props.exports;
  return (
    <ExportMenuButton
      label="Export ▾"
      busyLabel="Preparing…"
      busy={x.preparing}
      disabled={x.preparing}
      title={x.preparing ? "Preparing verified export…" : "Save this conversation as a file"}
      menuLabel="Export conversation"
      menuClassName="qv-export-menu"
      items={[
        { label: "PDF…", title: "Choose where to save a PDF of this conversation", run: x.pdf },
        { label: "CSV…", title: "Spreadsheet file: opens in Excel or Numbers", run: x.csv },
        { label: "Plain text…", title: "Readable transcript file", run: x.txt },
        "separator",
        {
          label: "Verified export (.zip)…",
          title:
            "Tamper-evident, independently verifiable .zip (transcript + file hashes + trusted timestamp + certificate): for legal or records use",
          run: x.verified,
          disabled: x.preparing,
        },
      ]}
    >
      <button type="button" className="qv-button" title="Print this conversation (or save it as a PDF)" onClick={x.print}>
        Print
      </button>
    </ExportMenuButton>
  );
}
