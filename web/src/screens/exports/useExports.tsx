// The export actions of one archive browser for its open conversation: transcripts, the verified
// export, PDF and printing, the export of every conversation, and the application menu's items.
import { useCallback, useMemo, useRef, type ReactNode } from "react";
import { invoke } from "../../bridge";
import { openDialog } from "../../bridge/dialogs";
import type { ChatSummary } from "../../bridge/records";
import { useStore } from "../../state/store";
import { exportAllInto } from "./exportAll";
import { dateRangeOf, exportAllDoneText } from "./exportModel";
import { busyLabel, createExportsStore, patchExports, type ExportAllSettings } from "./exportsState";
import { failed } from "./outcome";
import { printThumbnail, type PrintRules } from "./printAssets";
import { exportTranscript, type ExportConversation } from "./transcripts";
import { usePrint } from "./usePrint";
import { exportVerified } from "./verified";

export interface Exports {
  preparing: boolean;
  busyLabel: string | null;
  exportAllOpen: boolean;
  exportAllRunning: boolean;
  progress: { done: number; total: number } | null;
  settings: ExportAllSettings;
  setSettings(s: ExportAllSettings): void;
  openExportAll(): void;
  closeExportAll(): void;
  csv(): void;
  txt(): void;
  pdf(): void;
  print(): void;
  verified(): void;
  exportAll(conversations: ChatSummary[]): void;
  // The application menu's "print", "export-pdf", "export-csv" and "export-txt"; others do nothing.
  menu(id: string): void;
  // What to mount once in the archive browser (hidden print layout and the busy overlay).
  layout: ReactNode;
}

// `thumbnail` is for tests (jsdom decodes no images).
export function useExports(
  c: ExportConversation,
  rules: PrintRules,
  thumbnail: (dataUrl: string) => Promise<string | null> = printThumbnail,
): Exports {
  const store = useMemo(createExportsStore, []);
  const s = useStore(store);
  const conv = useRef(c);
  conv.current = c;
  const printing = usePrint(store, conv, rules, thumbnail);
  const { drawJob } = printing;

  const exportAll = useCallback(
    async (conversations: ChatSummary[]) => {
      const folder = await openDialog({ directory: true, title: "Choose a folder to export into" });
      if (typeof folder !== "string" || folder === "") return;
      const { format, fromDate, toDate } = store.get().settings;
      const { udid, contacts } = conv.current;
      patchExports(store, { exportAllRunning: true, progress: { done: 0, total: conversations.length } });
      try {
        await exportAllInto({
          folder,
          format,
          entries: conversations.map((chat) => ({ udid, chat, title: rules.conversationTitle(chat), contacts })),
          range: dateRangeOf(fromDate, toDate),
          keepEmpty: false,
          onProgress: (done, total) => patchExports(store, { progress: { done, total } }),
          writePdf: async ({ chat, title }, messages, omittedDeleted, path) => {
            await drawJob({ title, isGroup: chat.is_group, messages, omittedDeleted });
            await invoke("export_pdf", { path });
          },
          doneText: (exported) => exportAllDoneText(exported, format),
          onFinished: () => patchExports(store, { job: null, exportAllOpen: false }),
        });
      } finally {
        patchExports(store, { job: null, exportAllRunning: false, progress: null });
      }
    },
    [store, rules, drawJob],
  );

  // A dialog of the shell that fails (outside the steps above) still ends in a message.
  const run = (p: Promise<void>) => void p.catch((e) => failed("Export failed", e)).catch(() => {});
  const actions = {
    csv: () => run(exportTranscript("csv", conv.current)),
    txt: () => run(exportTranscript("txt", conv.current)),
    pdf: () => run(printing.pdf()),
    print: () => run(printing.print()),
    verified: () => run(exportVerified(conv.current, (preparing) => patchExports(store, { preparing }))),
  };

  // "export-pdf" and "print" count only while a conversation is selected.
  const menu = (id: string) => {
    const hasChat = conv.current.chat !== null;
    if (id === "export-csv") actions.csv();
    else if (id === "export-txt") actions.txt();
    else if (id === "export-pdf" && hasChat) actions.pdf();
    else if (id === "print" && hasChat) actions.print();
  };

  return {
    preparing: s.preparing,
    busyLabel: busyLabel(s),
    exportAllOpen: s.exportAllOpen,
    exportAllRunning: s.exportAllRunning,
    progress: s.progress,
    settings: s.settings,
    setSettings: (settings) => patchExports(store, { settings }),
    openExportAll: () => patchExports(store, { exportAllOpen: true }),
    closeExportAll: () => patchExports(store, { exportAllOpen: false }),
    ...actions,
    exportAll: (conversations) => run(exportAll(conversations)),
    menu,
    layout: printing.layout,
  };
}
