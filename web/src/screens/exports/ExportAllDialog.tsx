// The dialog of the export of every conversation of a backup: format, date range, the folder.
import { useRef } from "react";
import type { ChatSummary } from "../../bridge/records";
import { DateRangeFields } from "../../components/DateRangeFields";
import { Modal } from "../../components/Modal";
import { StableWidthLabel } from "../../components/StableWidthLabel";
import { useFocusBackWhenDone } from "../../components/focusBack";
import { exportAllIntro, exportProgressText, type ExportFormat } from "./exportModel";
import type { ExportAllSettings } from "./exportsState";
import type { Exports } from "./useExports";

export function ExportAllDialog(props: { exports: Exports; conversations: ChatSummary[] }) {
  if (!props.exports.exportAllOpen) return null;
  return <ExportAllPanel {...props} />;
}

// A modal like every dialog: it holds the focus and Escape or the backdrop closes it, except
// while an export runs. When the export ends with the dialog still open (a failure), the focus
// goes back to the button that started it; when it closes, to the button that opened it.
function ExportAllPanel(props: { exports: Exports; conversations: ChatSummary[] }) {
  const x = props.exports;
  const start = useRef<HTMLButtonElement>(null);
  useFocusBackWhenDone(x.exportAllRunning, start);
  const s = x.settings;
  const set = (patch: Partial<ExportAllSettings>) => x.setSettings({ ...s, ...patch });
  const close = () => !x.exportAllRunning && x.closeExportAll();
  const formats: { value: ExportFormat; label: string }[] = [
    { value: "csv", label: "CSV" },
    { value: "txt", label: "Plain text" },
    { value: "pdf", label: "PDF" },
  ];
  return (
    <Modal
      label="Export all conversations"
      className="qv-export-all"
      backdropClassName="qv-backdrop-half"
      onCancel={close}
      onBackdropClick={close}
    >
      <h2>Export all conversations</h2>
      <p>{exportAllIntro(props.conversations.length)}</p>
      <fieldset>
        <legend>Format</legend>
        {formats.map((f) => (
          <label key={f.value}>
            <input
              type="radio"
              name="qv-export-all-format"
              checked={s.format === f.value}
              disabled={x.exportAllRunning}
              onChange={() => set({ format: f.value })}
            />
            {f.label}
          </label>
        ))}
      </fieldset>
      {s.format === "pdf" && (
        <p className="qv-export-note">
          PDFs render each conversation (with photos and attachments), so this is much slower than CSV or text. A large
          backup can take a while. Keep the app open until it finishes.
        </p>
      )}
      <fieldset>
        <legend>Date range (optional)</legend>
        <DateRangeFields
          className="qv-export-dates"
          from={s.fromDate}
          to={s.toDate}
          onFrom={(fromDate) => set({ fromDate })}
          onTo={(toDate) => set({ toDate })}
        />
        <p className="qv-export-note">Leave blank to export everything. Messages deleted on the iPhone are not included.</p>
      </fieldset>
      <div className="qv-export-all-foot">
        {x.exportAllRunning && x.progress && (
          <span className="qv-export-progress">{exportProgressText(x.progress.done, x.progress.total)}</span>
        )}
        <button type="button" className="qv-button" disabled={x.exportAllRunning} onClick={x.closeExportAll}>
          Cancel
        </button>
        <button
          ref={start}
          type="button"
          className="qv-button qvl-cta"
          disabled={x.exportAllRunning || props.conversations.length === 0}
          onClick={() => x.exportAll(props.conversations)}
        >
          <StableWidthLabel labels={["Choose folder…", "Exporting…"]} current={x.exportAllRunning ? "Exporting…" : "Choose folder…"} />
        </button>
      </div>
    </Modal>
  );
}
