// The archive browser's pane: the selected conversation's header bar (title, group chip, the
// Export menu) and its messages, or what stands in their place while none is open.
import type { MessageOut } from "../../bridge/records";
import { conversationTitle } from "../../display";
import { useStore } from "../../state/store";
import { ConversationView } from "../conversation/Conversation";
import { ExportMenu } from "../exports/ExportMenu";
import type { Exports } from "../exports/useExports";
import { GroupChip } from "../groups/GroupChip";
import { exportedChat, messagesLoading, selectedChat, type ArchiveController } from "./archiveState";

export function ConversationPane(p: { udid: string; ctl: ArchiveController; shown: MessageOut[]; exports: Exports; onGroupsChanged: () => void }) {
  const { udid, ctl } = p;
  const s = useStore(ctl.store);
  const chat = selectedChat(s);
  const title = chat ? conversationTitle(chat, s.contacts) : "";
  let content;
  if (s.selectedId === null) content = <div className="qv-center qv-muted">Select a conversation</div>;
  else if (s.messageError !== null) content = <div className="qv-center qv-error">{s.messageError}</div>;
  else if (messagesLoading(s)) content = <div className="qv-center qv-muted">Loading messages…</div>;
  else
    content = (
      <>
        <div className="qv-pane-header">
          <span className="qv-pane-title" title={title} dir="auto">
            {title}
          </span>
          <span className="qv-pane-actions">
            {chat && <GroupChip key={chat.id} chat={chat} backupId={udid} groups={s.groups} onChanged={() => ctl.reloadGroups(p.onGroupsChanged)} />}
            {exportedChat(s) && <ExportMenu exports={p.exports} />}
          </span>
        </div>
        <ConversationView
          key={s.loadedId ?? undefined}
          udid={udid}
          chat={chat}
          shown={p.shown}
          contacts={s.contacts}
          isGroup={chat?.is_group ?? false}
          deletedOnly={s.deletedOnly}
          scrollTarget={s.scrollTarget}
          onImage={ctl.showImage}
          onContact={ctl.showContact}
        />
      </>
    );
  return <div className="qv-pane">{content}</div>;
}
