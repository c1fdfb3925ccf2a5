// The exports of the archive browser's open conversation: the print layout's display and
// attachment rules for this backup's contacts, and the conversation as the exports see it.
import { useMemo } from "react";
import { archiveTimestamp, archiveTimestampLabel, conversationTitle, handleLabel, shortDateLabel } from "../../display";
import { attachmentData } from "../../state/caches";
import { attachmentKind, attachmentSizeLabel, dataUrlText, fileNameOf, isImage, isVcard, KIND_ICON, KIND_LABEL, parseVcard } from "../conversation/attachmentModel";
import type { PrintRules } from "../exports/printAssets";
import { useExports, type Exports } from "../exports/useExports";
import { exportedChat, type ArchiveState } from "./archiveState";

export function useArchiveExports(udid: string, s: ArchiveState, shown: ArchiveState["messages"]): Exports {
  const { contacts } = s;
  const printRules = useMemo<PrintRules>(
    () => ({
      conversationTitle: (c) => conversationTitle(c, contacts),
      handleLabel: (h) => handleLabel(h, contacts),
      shortDateLabel: (ms) => shortDateLabel(ms),
      isImage,
      isVcard,
      attachmentLine: (a) => {
        const k = attachmentKind(a);
        const n = fileNameOf(a.filename);
        const z = attachmentSizeLabel(a.total_bytes);
        return `${KIND_ICON[k]} ${KIND_LABEL[k]}` + (n ? `: ${n}` : "") + (z ? ` (${z})` : "") + (a.path ? "" : " (not in backup)");
      },
      contactFile: async (u, path) => {
        const url = await attachmentData(u, path);
        return url ? parseVcard(dataUrlText(url)) : null;
      },
    }),
    [contacts],
  );
  const stamp = archiveTimestamp(udid);
  const chat = exportedChat(s);
  return useExports(
    {
      udid,
      chat,
      title: chat ? conversationTitle(chat, contacts) : "",
      shown,
      hiddenDeleted: s.deletedOnly ? 0 : s.messages.length - shown.length,
      contacts,
      archivedLabel: stamp ? archiveTimestampLabel(stamp) : null,
    },
    printRules,
  );
}
