// The verified export of the open conversation: a tamper-evident package the backend builds.
import { invoke } from "../../bridge";
import { message, saveDialog } from "../../bridge/dialogs";
import { announce } from "../../components/announce";
import { status } from "../../components/status";
import { proposedFileName, verifiedExportParagraphs, VERIFIED_PREPARING } from "./exportModel";
import { failed } from "./outcome";
import type { ExportConversation } from "./transcripts";

export async function exportVerified(c: ExportConversation, setPreparing: (on: boolean) => void): Promise<void> {
  if (!c.chat) return;
  const dest = await saveDialog({
    defaultPath: proposedFileName(c.title, " - Verified Export.zip"),
    filters: [{ name: "Zip archive", extensions: ["zip"] }],
  });
  if (!dest) return;
  setPreparing(true);
  status.showBusy(VERIFIED_PREPARING);
  try {
    const r = await invoke("create_verified_export", { id: c.udid, chatId: c.chat.id, label: c.title, dest });
    status.hide();
    const paragraphs = verifiedExportParagraphs(r);
    announce(paragraphs.slice(0, 2).join(" "));
    await message(paragraphs.join("\n\n"), { title: "Verified export complete" });
  } catch (e) {
    status.hide();
    await failed("Verified export failed", e);
  } finally {
    setPreparing(false);
    status.hide();
  }
}
