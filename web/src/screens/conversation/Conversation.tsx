// Conversation view: the messages of one conversation with day headers, the newest 300 first and
// older ones on request, under the details panel and the filter and deleted banners; hidden until
// the reveal gate opens, then scrolled to the bottom or to a search target, and kept in place when
// older messages join above.
import { useLayoutEffect, useMemo, useRef, useState } from "react";
import type { ChatSummary, MessageOut } from "../../bridge/records";
import { conversationTitle, type Contacts } from "../../display";
import { AiSummarySlot } from "../ai/AiPanel";
import {
  WINDOW_STEP,
  listedMessages,
  reactionIndex,
  restoredScrollTop,
  runsOf,
  windowLength,
  type KindFilter,
  type ScrollTarget,
} from "./conversationModel";
import { DetailsPanel } from "./DetailsPanel";
import { MessageRow } from "./MessageRow";
import { useRevealGate } from "./useRevealGate";

export type { ScrollTarget } from "./conversationModel";

export interface ConversationProps {
  udid: string;
  chat: ChatSummary | null;
  shown: MessageOut[];
  contacts: Contacts;
  isGroup: boolean;
  deletedOnly: boolean;
  scrollTarget: ScrollTarget | null;
  onImage: (src: string) => void;
  onContact: (contactId: number) => void;
}

export function ConversationView(p: ConversationProps) {
  const [filter, setFilter] = useState<KindFilter>("");
  const [size, setSize] = useState(WINDOW_STEP);
  const area = useRef<HTMLDivElement>(null);
  const anchor = useRef<{ height: number; top: number } | null>(null);

  const reactions = useMemo(() => reactionIndex(p.shown), [p.shown]);
  const listed = useMemo(() => listedMessages(p.shown, filter), [p.shown, filter]);
  const targetIndex = useMemo(
    () => (p.scrollTarget ? listed.findIndex((m) => m.id === p.scrollTarget!.messageId) : -1),
    [listed, p.scrollTarget],
  );
  const win = windowLength(listed.length, size, targetIndex);
  const visible = useMemo(() => listed.slice(listed.length - win), [listed, win]);
  const { revealed, report } = useRevealGate(visible);

  // After reveal, and whenever the target or the list changes: centre the target, else bottom.
  useLayoutEffect(() => {
    const el = area.current;
    if (!revealed || !el) return;
    if (!p.scrollTarget) {
      el.scrollTop = el.scrollHeight;
      return;
    }
    const row = el.querySelector<HTMLElement>(`[data-message-id="${p.scrollTarget.messageId}"]`);
    if (!row) return;
    const a = el.getBoundingClientRect();
    const r = row.getBoundingClientRect();
    el.scrollTop += r.top + r.height / 2 - (a.top + a.height / 2);
  }, [revealed, p.scrollTarget, listed]);

  // Older messages joined above: keep the ones in view where they were, before painting.
  useLayoutEffect(() => {
    const el = area.current;
    if (!el || !anchor.current) return;
    el.scrollTop = restoredScrollTop(anchor.current, el.scrollHeight);
    anchor.current = null;
  }, [win]);

  const loadEarlier = () => {
    const el = area.current;
    if (el) anchor.current = { height: el.scrollHeight, top: el.scrollTop };
    // Grows from the window in view, which a search target may have widened beyond the size.
    setSize(win + WINDOW_STEP);
  };

  const query = p.scrollTarget?.query ?? "";
  const runs = runsOf(visible);
  return (
    <div className="qv-conversation">
      <DetailsPanel {...p} onFilter={setFilter} />
      {p.chat && <AiSummarySlot udid={p.udid} chatId={p.chat.id} />}
      {filter !== "" && (
        <div className="qv-banner qv-banner-info">
          Showing {listed.length} message{listed.length === 1 ? "" : "s"} with {FILTER_WHAT[filter]}
          <button type="button" className="qv-link-button" onClick={() => setFilter("")}>
            Show all messages
          </button>
        </div>
      )}
      {p.deletedOnly && (
        <div className="qv-banner qv-banner-amber">
          <span aria-hidden="true">🗑</span> Showing messages deleted on device, kept in this archive
        </div>
      )}
      <div className="qv-messages-frame">
        {/* A scroll region of its own in the tab order: the web view makes none by itself, and
            a stretch without links would have no keyboard route. */}
        <div
          ref={area}
          className={"qv-messages" + (revealed ? "" : " qv-unrevealed")}
          data-revealed={revealed ? "true" : "false"}
          role="region"
          aria-label={p.chat ? `Messages with ${conversationTitle(p.chat, p.contacts)}` : "Messages"}
          tabIndex={0}
        >
          {listed.length > visible.length && (
            <div className="qv-load-earlier">
              <button
                type="button"
                className="qv-button qv-small"
                title="Show older messages in this conversation"
                onClick={loadEarlier}
              >
                Load earlier messages
              </button>
            </div>
          )}
          {runs.map((run) => {
            const rows = run.messages.map((m, j) => {
              const i = run.start + j;
              return (
                <MessageRow
                  key={m.id}
                  udid={p.udid}
                  m={m}
                  prev={visible[i - 1]}
                  next={visible[i + 1]}
                  firstOfBlock={i === 0 || (run.deleted && j === 0)}
                  isGroup={p.isGroup}
                  contacts={p.contacts}
                  reactions={reactions.get(m.guid)}
                  query={query}
                  report={report}
                  onImage={p.onImage}
                />
              );
            });
            if (!run.deleted) return rows;
            return (
              <div key={`deleted-${run.messages[0].id}`} className="qv-deleted-run">
                {rows}
                <div
                  className="qv-deleted-caption"
                  title="Deleted on the device, but kept here. iOS keeps a deleted message recoverable for 30-40 days, and this archive caught it."
                >
                  Deleted on iPhone
                </div>
              </div>
            );
          })}
        </div>
        {!revealed && <div className="qv-center qv-muted qv-reveal-wait">Loading messages…</div>}
      </div>
    </div>
  );
}

const FILTER_WHAT: Record<Exclude<KindFilter, "">, string> = {
  attachments: "attachments",
  audio: "audio",
  other: "other files",
  photos: "photos",
  videos: "videos",
};
