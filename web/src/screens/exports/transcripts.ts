// CSV and plain-text transcripts of the open conversation, saved where the user chooses.
import { invoke } from "../../bridge";
import { saveDialog } from "../../bridge/dialogs";
import type { ChatSummary, MessageOut } from "../../bridge/records";
import { status } from "../../components/status";
import type { Contacts } from "../../display";
import { csvTranscript, omittedNote, proposedFileName, savedText, textTranscript, transcriptMessages } from "./exportModel";
import { failed, succeeded } from "./outcome";

// The open conversation as the archive browser holds it.
export interface ExportConversation {
  // The backup id (a udid or "<udid>@<timestamp>").
  udid: string;
  // The selected conversation when it is in the list, else none (nothing is exported then).
  chat: ChatSummary | null;
  // Its conversation title.
  title: string;
  // The shown messages (the deleted ones in deleted-only mode, else the others), reactions included.
  shown: MessageOut[];
  // Deleted messages hidden from the shown ones (0 in deleted-only mode).
  hiddenDeleted: number;
  contacts: Contacts;
  // The archive timestamp label of a snapshot, none for a live backup.
  archivedLabel: string | null;
}

// Saves the transcript of the shown messages; every outcome ends in a message dialog.
export async function exportTranscript(kind: "csv" | "txt", c: ExportConversation): Promise<void> {
  if (!c.chat) return;
  const path = await saveDialog(
    kind === "csv"
      ? { defaultPath: proposedFileName(c.title, ".csv"), filters: [{ name: "CSV", extensions: ["csv"] }] }
      : { defaultPath: proposedFileName(c.title, ".txt"), filters: [{ name: "Plain text", extensions: ["txt"] }] },
  );
  if (!path) return;
  status.showBusy(kind === "csv" ? "Writing CSV…" : "Writing text file…");
  const contents =
    kind === "csv"
      ? csvTranscript(c.shown, c.contacts)
      : textTranscript(c.shown, c.contacts) + omittedNote(c.hiddenDeleted);
  try {
    await invoke("save_text_file", { path, contents });
    status.hide();
    await succeeded(savedText(transcriptMessages(c.shown).length, path), "Export complete");
  } catch (e) {
    status.hide();
    await failed("Export failed", e);
  }
}
