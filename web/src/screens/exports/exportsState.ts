// The export state of one archive browser: what runs (a verified export, a PDF, a print, the
// thumbnails being made, the export of every conversation), the export-all dialog and its
// settings, and the conversation the print layout draws for an export of every conversation.
import type { MessageOut } from "../../bridge/records";
import { createStore, type Store } from "../../state/store";
import type { ExportFormat } from "./exportModel";

export interface PrintJob {
  title: string;
  isGroup: boolean;
  messages: MessageOut[];
  omittedDeleted: number;
}

export interface ExportAllSettings {
  format: ExportFormat;
  fromDate: string;
  toDate: string;
}

export interface ExportsState {
  preparing: boolean;
  pdfWriting: boolean;
  printing: boolean;
  attachmentsBusy: boolean;
  // Raised after each attachment preparation so the layout redraws.
  version: number;
  exportAllOpen: boolean;
  exportAllRunning: boolean;
  progress: { done: number; total: number } | null;
  settings: ExportAllSettings;
  job: PrintJob | null;
}

export const initialExportsState = (): ExportsState => ({
  preparing: false,
  pdfWriting: false,
  printing: false,
  attachmentsBusy: false,
  version: 0,
  exportAllOpen: false,
  exportAllRunning: false,
  progress: null,
  settings: { format: "csv", fromDate: "", toDate: "" },
  job: null,
});

export type ExportsStore = Store<ExportsState>;

export const createExportsStore = (): ExportsStore => createStore(initialExportsState());

export function patchExports(store: ExportsStore, patch: Partial<ExportsState>): void {
  store.set((s) => ({ ...s, ...patch }));
}

// The busy overlay's text; none while every conversation is exported (its dialog tells).
export function busyLabel(s: ExportsState): string | null {
  if (s.exportAllRunning) return null;
  if (s.attachmentsBusy) return "Preparing attachments…";
  if (s.pdfWriting) return "Writing PDF…";
  if (s.printing) return "Opening the print dialog…";
  return null;
}
