// The chat list column: search field, filter chips, search filters, conversation rows with their
// keyboard, message hits, and the statistics footer.
import { memo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import type { BackupStats, ChatSummary, Group } from "../../bridge/records";
import { ConversationAvatar } from "../../components/Avatar";
import { activeRowFor, conversationTitle, listTimeLabel, monthLabel, rowAfterKey, shownText, type Contacts } from "../../display";

export interface ChatListProps {
  udid: string;
  chats: ChatSummary[];
  rows: ChatSummary[];
  contacts: Contacts;
  groups: Group[];
  stats: BackupStats | null;
  loading: boolean;
  loadError: string | null;
  selectedId: number | null;
  deletedOnly: boolean;
  groupId: string | null;
  // The search field, the filters panel under the chips and the message hits after the rows.
  searchField: ReactNode;
  searchPanel: ReactNode;
  hits: ReactNode;
  // "Chats" above the rows while a query is typed; the text shown when nothing is listed.
  chatsHeading: boolean;
  emptyText: string | null;
  onSelect: (id: number) => void;
  onAll: () => void;
  onDeleted: () => void;
  onGroup: (id: string) => void;
  // Opens the export-all dialog (the page's exports).
  onExportAll?: () => void;
}

export function ChatList(p: ChatListProps) {
  const [active, setActive] = useState<number | null>(null);
  const list = useRef<HTMLDivElement>(null);
  const current = activeRowFor(p.rows, active, p.selectedId);
  const hasDeleted = p.chats.some((c) => c.deleted_count > 0);
  const showChips = p.groups.length > 0 || hasDeleted;

  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    const next = rowAfterKey(p.rows, current, e.key);
    if (next === null) return;
    e.preventDefault();
    setActive(next);
    list.current?.querySelector<HTMLElement>(`[data-chat-id="${next}"]`)?.focus();
  };

  return (
    <div className="qv-chatlist">
      {p.searchField}
      {showChips && (
        <div className="qv-chips">
          <button
            type="button"
            className={"qv-chip" + (!p.deletedOnly && p.groupId === null ? " qv-chip-on" : "")}
            aria-pressed={!p.deletedOnly && p.groupId === null}
            title="Show every conversation"
            onClick={p.onAll}
          >
            All
          </button>
          {hasDeleted && (
            <button
              type="button"
              className={"qv-chip" + (p.deletedOnly ? " qv-chip-on" : "")}
              aria-pressed={p.deletedOnly}
              title={p.deletedOnly ? "Stop filtering to deleted messages" : "Show only conversations with messages deleted on the device"}
              onClick={p.onDeleted}
            >
              <span aria-hidden="true">🗑</span> Deleted
            </button>
          )}
          {p.groups.map((g) => {
            const on = p.groupId === g.id;
            return (
              <button
                key={g.id}
                type="button"
                className={"qv-chip" + (on ? " qv-chip-group-on" : "")}
                aria-pressed={on}
                style={on ? { background: g.color, borderColor: g.color } : undefined}
                title={on ? "Stop filtering by group" : `Show only ${g.name}'s conversations`}
                onClick={() => p.onGroup(g.id)}
              >
                {g.icon ? (
                  <span aria-hidden="true">{g.icon}</span>
                ) : (
                  !on && <span className="qv-chip-dot" style={{ background: g.color }} aria-hidden="true" />
                )}
                {g.name}
              </button>
            );
          })}
        </div>
      )}
      {p.searchPanel}
      <div className="qv-chatlist-scroll">
        {p.loading && <div className="qv-muted qv-pad">Loading…</div>}
        {p.loadError && <div className="qv-error qv-pad">{p.loadError}</div>}
        {p.emptyText !== null && <div className="qv-muted qv-pad">{p.emptyText}</div>}
        {p.chatsHeading && <div className="qv-section-heading">Chats</div>}
        <div ref={list} role="listbox" aria-label="Conversations" className="qv-rows" onKeyDown={onKey}>
          {p.rows.map((c) => (
            <ChatRow
              key={c.id}
              udid={p.udid}
              chat={c}
              contacts={p.contacts}
              selected={c.id === p.selectedId}
              active={c.id === current}
              onSelect={p.onSelect}
              onFocusRow={setActive}
            />
          ))}
        </div>
        {p.hits}
      </div>
      {p.stats && <StatsFooter stats={p.stats} hasChats={p.chats.length > 0} onExportAll={p.onExportAll} />}
    </div>
  );
}

const ChatRow = memo(function ChatRow(props: {
  udid: string;
  chat: ChatSummary;
  contacts: Contacts;
  selected: boolean;
  active: boolean;
  onSelect: (id: number) => void;
  onFocusRow: (id: number) => void;
}) {
  const { chat } = props;
  const title = conversationTitle(chat, props.contacts);
  const preview = shownText(chat.last_message_preview) || (chat.is_group ? "Group chat" : "");
  return (
    <button
      type="button"
      role="option"
      aria-selected={props.selected}
      data-chat-id={chat.id}
      tabIndex={props.active ? 0 : -1}
      className={"qv-chatrow" + (props.selected ? " qv-chatrow-selected" : "")}
      title={`Open the conversation with ${title}`}
      onClick={() => props.onSelect(chat.id)}
      onFocus={() => props.onFocusRow(chat.id)}
    >
      <ConversationAvatar udid={props.udid} chat={chat} contacts={props.contacts} size={36} />
      <span className="qv-chatrow-text">
        <span className="qv-chatrow-top">
          <span className="qv-chatrow-title" dir="auto">
            {title}
          </span>
          <span className="qv-chatrow-time">{listTimeLabel(chat.last_message_date_ms)}</span>
        </span>
        {preview && (
          <span className="qv-chatrow-preview" dir="auto">
            {preview}
          </span>
        )}
      </span>
    </button>
  );
});

function StatsFooter(props: { stats: BackupStats; hasChats: boolean; onExportAll?: () => void }) {
  const s = props.stats;
  return (
    <div className="qv-stats">
      <div>
        {s.chat_count.toLocaleString()} conversations · {s.message_count.toLocaleString()} messages
      </div>
      {s.earliest_ms != null && s.latest_ms != null && (
        <div>
          {monthLabel(s.earliest_ms)} – {monthLabel(s.latest_ms)} · {s.attachment_count.toLocaleString()} attachments
        </div>
      )}
      <button
        type="button"
        className="qv-button qv-small"
        title="Export every conversation to a folder of files"
        disabled={!props.hasChats}
        onClick={props.onExportAll}
      >
        Export all conversations…
      </button>
    </div>
  );
}
