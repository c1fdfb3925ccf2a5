// Archive browser: one backup's chat list and its conversation pane. Loads the statistics,
// groups, conversations and contacts, asks for the password of a locked encrypted backup, loads
// the messages of the selected conversation (a newer selection's answer wins), and mounts the
// message search and the exports of the open conversation.
import { useEffect, useMemo } from "react";
import { attempt } from "../../bridge";
import { BusyOverlay } from "../../components/BusyOverlay";
import { useEvent } from "../../state/useEvent";
import { useStore } from "../../state/store";
import { ContactCard, Lightbox } from "../conversation/ContactCard";
import type { ScrollTarget } from "../conversation/Conversation";
import { ExportAllDialog } from "../exports/ExportAllDialog";
import { useFindFocus, useSearchController } from "../search/Search";
import { ArchiveColumns } from "./ArchiveColumns";
import { useArchiveExports } from "./archiveExports";
import { createArchiveController, shownMessages } from "./archiveState";
import { UnlockForm } from "./UnlockForm";

export interface ArchiveBrowserProps {
  udid: string;
  embedded: boolean;
  soloChatId?: number;
  initialScrollTarget?: ScrollTarget;
  initialOpening: boolean;
  onGroupsChanged: () => void;
}

export function ArchiveBrowser(props: ArchiveBrowserProps) {
  const { udid } = props;
  // Made once per browser: the host gives each backup and conversation a browser of its own.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const ctl = useMemo(() => createArchiveController(udid, props), [udid]);
  const s = useStore(ctl.store);
  useEffect(() => ctl.start(), [ctl]);
  const ready = s.firstLoadDone && !s.locked;
  useEffect(() => {
    if (ready) void attempt("prewarm_search_index", { udid });
  }, [ready, udid]);
  useEffect(() => ctl.loadMessages(), [ctl, s.selectedId]);

  const search = useSearchController({ udid, selectedChatId: s.selectedId, deletedOnly: s.deletedOnly });
  const { inputRef, focusSearch } = useFindFocus();
  const shown = useMemo(() => shownMessages(s.messages, s.deletedOnly), [s.messages, s.deletedOnly]);
  const exports = useArchiveExports(udid, s, shown);

  // The application menu's find, print and export items act on this browser.
  useEvent("menu", (id) => (id === "find" ? focusSearch() : exports.menu(id)));

  let body;
  if (s.locked) {
    body = (
      <UnlockForm
        password={s.password}
        onPassword={(password) => ctl.set({ password })}
        unlocking={s.unlocking}
        error={s.unlockError}
        onSubmit={() => void ctl.unlock()}
      />
    );
  } else if (!s.firstLoadDone) {
    body = <div className="qv-browser-empty" />;
  } else {
    body = (
      <ArchiveColumns
        udid={udid}
        ctl={ctl}
        solo={props.soloChatId !== undefined}
        search={search}
        inputRef={inputRef}
        shown={shown}
        exports={exports}
        onGroupsChanged={props.onGroupsChanged}
      />
    );
  }

  return (
    <div className="qv-browser">
      {(s.unlocking || s.opening) && (
        <BusyOverlay
          message={s.unlocking ? "Unlocking & decrypting…" : "Opening your messages…"}
          onCancel={() => ctl.set({ unlocking: false, opening: false })}
        />
      )}
      {body}
      {exports.layout}
      <ExportAllDialog exports={exports} conversations={s.chats} />
      {s.lightbox && <Lightbox src={s.lightbox} onClose={() => ctl.showImage(null)} />}
      {s.card !== null && <ContactCard udid={udid} contactId={s.card} onClose={() => ctl.showContact(null)} />}
    </div>
  );
}
