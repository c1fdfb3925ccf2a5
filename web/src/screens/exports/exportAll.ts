// The export of many conversations into one folder, one file each: the archive browser's
// "Export all conversations" and the group view's "Export all" both run this loop.
import { invoke } from "../../bridge";
import type { ChatSummary, MessageOut } from "../../bridge/records";
import { announce } from "../../components/announce";
import type { Contacts } from "../../display";
import {
  csvTranscript,
  exportProgressText,
  inRange,
  progressWorthTelling,
  textTranscript,
  uniqueName,
  type DateRange,
} from "./exportModel";
import { failed, succeeded } from "./outcome";

export interface ExportAllEntry {
  // The backup the conversation is read from.
  udid: string;
  chat: ChatSummary;
  // Its title, which names its file.
  title: string;
  // Its backup's contacts, for the sender labels.
  contacts: Contacts;
}

// A PDF is drawn by the print layout, which the caller owns: it writes `path` from the kept
// messages (and names the deleted ones it left out).
export type PdfWriter = (entry: ExportAllEntry, kept: MessageOut[], omittedDeleted: number, path: string) => Promise<void>;

export type ExportAllRun = ExportAllCommon & ({ format: "csv" | "txt" } | { format: "pdf"; writePdf: PdfWriter });

interface ExportAllCommon {
  folder: string;
  entries: ExportAllEntry[];
  // Messages outside it are left out (none: every date); deleted messages always are.
  range?: DateRange;
  // A conversation with nothing left to write still gets its file (a group's export is never
  // partial); otherwise it is passed over and not counted.
  keepEmpty: boolean;
  // After each conversation is read: how many of how many.
  onProgress?(done: number, total: number): void;
  // The closing message for the number of files written.
  doneText(exported: number): string;
  // After the last file, before the closing message.
  onFinished?(): void;
}

const EVERY_DATE: DateRange = { from: null, to: null };

// Writes the files in order, reads the steps out (about a dozen times, see progressWorthTelling),
// and ends in one message dialog: the closing text, or the first failure, after which nothing
// more is written. Rejects only when the failure's own dialog fails.
export async function exportAllInto(run: ExportAllRun): Promise<void> {
  const range = run.range ?? EVERY_DATE;
  const total = run.entries.length;
  const used = new Set<string>();
  let exported = 0;
  try {
    for (const [index, entry] of run.entries.entries()) {
      const all = await invoke("list_messages", { udid: entry.udid, chatId: entry.chat.id });
      const kept = all.filter((m) => !m.is_deleted && inRange(m, range));
      run.onProgress?.(index + 1, total);
      if (progressWorthTelling(index + 1, total)) announce(exportProgressText(index + 1, total));
      if (kept.length === 0 && !run.keepEmpty) continue;
      const path = `${run.folder}/${uniqueName(entry.title, used, `.${run.format}`)}`;
      if (run.format === "pdf") {
        await run.writePdf(entry, kept, all.filter((m) => m.is_deleted && inRange(m, range)).length, path);
      } else {
        const contents = run.format === "csv" ? csvTranscript(kept, entry.contacts) : textTranscript(kept, entry.contacts);
        await invoke("save_text_file", { path, contents });
      }
      exported++;
    }
    run.onFinished?.();
    await succeeded(run.doneText(exported), "Export complete");
  } catch (e) {
    await failed("Export failed", e);
  }
}
