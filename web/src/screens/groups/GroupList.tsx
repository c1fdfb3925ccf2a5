// The group view's list: its conversations (filtered by the query), then the messages the
// search found in them, or what stands in their place (loading, locked, empty, no matches).
import { useMemo } from "react";
import type { GroupConversation } from "../../bridge/records";
import { ConversationAvatar } from "../../components/Avatar";
import { handleLabel, listTimeLabel, shownText } from "../../display";
import { useStore } from "../../state/store";
import { SearchHitRow, type HitDisplay, type Jump } from "../search/Search";
import { LockIcon } from "../main/icons";
import { filterConversations, sameConversation, titleOf } from "./groupModel";
import type { GroupViewController } from "./groupViewState";

export function GroupList(props: { ctl: GroupViewController }) {
  const { ctl } = props;
  const { conversations, contacts, loading, locked, selected, hits, searching, query } = useStore(ctl.store);
  const q = query.trim();
  const shown = useMemo(() => filterConversations(conversations, contacts, q), [conversations, contacts, q]);
  const displays = useMemo(() => {
    const out = new Map<string, HitDisplay>();
    for (const id of new Set(conversations.map((c) => c.backup_id))) {
      const book = contacts[id] ?? {};
      out.set(id, {
        conversationTitle: (chat) => titleOf({ backup_id: id, chat }, contacts),
        handleLabel: (h) => handleLabel(h, book),
        listTimeLabel: (ms) => listTimeLabel(ms),
        avatar: (chat) => <ConversationAvatar udid={id} chat={chat} contacts={book} size={36} />,
      });
    }
    return out;
  }, [conversations, contacts]);

  const chooseHit = (backupId: string, jump: Jump) => {
    const c = conversations.find((x) => x.backup_id === backupId && x.chat.id === jump.chatId);
    if (c) ctl.select(c, jump.target);
  };

  if (loading) return <p className="qv-muted qv-pad">Loading…</p>;
  if (locked.length > 0)
    return (
      <div className="qv-group-locked qv-muted">
        <LockIcon size={28} />
        <span>Locked</span>
      </div>
    );
  if (conversations.length === 0)
    return (
      <div className="qv-pad">
        <p className="qv-group-empty">No conversations yet.</p>
        <p className="qv-muted">Open a conversation and use the group chip in its header to add it here.</p>
      </div>
    );
  if (shown.length === 0 && !searching && hits.length === 0) return <p className="qv-muted qv-pad">No matches for "{q}" in this group.</p>;
  return (
    <>
      {q !== "" && shown.length > 0 && <div className="qv-section-heading">Conversations</div>}
      {shown.map((c) => (
        <GroupRow key={`${c.backup_id}:${c.chat.id}`} c={c} on={selected !== null && sameConversation(c, selected)} ctl={ctl} />
      ))}
      {q !== "" && (searching || hits.length > 0) && (
        <section className="qv-hits" aria-label="Messages">
          <div className="qv-section-heading">Messages</div>
          {searching ? (
            <p className="qv-hits-note">Searching…</p>
          ) : (
            hits.map((hit) => (
              <SearchHitRow
                key={`${hit.backup_id}:${hit.chat_id}:${hit.message_id}`}
                hit={hit}
                chat={conversations.find((c) => c.backup_id === hit.backup_id && c.chat.id === hit.chat_id)?.chat ?? null}
                query={q}
                display={displays.get(hit.backup_id)!}
                onSelect={(jump) => chooseHit(hit.backup_id, jump)}
              />
            ))
          )}
        </section>
      )}
    </>
  );
}

function GroupRow(props: { c: GroupConversation; on: boolean; ctl: GroupViewController }) {
  const { c } = props;
  const contacts = useStore(props.ctl.store, (s) => s.contacts);
  const book = contacts[c.backup_id] ?? {};
  const preview = shownText(c.chat.last_message_preview);
  return (
    <button
      type="button"
      className={"qv-chatrow" + (props.on ? " qv-chatrow-selected" : "")}
      title="Read this conversation here"
      data-backup-id={c.backup_id}
      data-chat-id={c.chat.id}
      onClick={() => props.ctl.select(c, null)}
    >
      <ConversationAvatar udid={c.backup_id} chat={c.chat} contacts={book} size={36} />
      <span className="qv-chatrow-text">
        <span className="qv-chatrow-top">
          <span className="qv-chatrow-title" title={titleOf(c, contacts)} dir="auto">
            {titleOf(c, contacts)}
          </span>
        </span>
        {preview !== "" && (
          <span className="qv-chatrow-preview qv-one-line" dir="auto">
            {preview}
          </span>
        )}
      </span>
    </button>
  );
}
