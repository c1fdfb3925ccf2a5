// Conversation view: the messages of one conversation as bubbles with day headers, reactions,
// attachments, link previews and deleted runs, the newest 300 first and older ones on request;
// hidden until its images, audio and previews have settled, then scrolled to the bottom or to a
// search target. The details panel sits on top.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { openUrl } from "../../bridge";
import type { ChatSummary, LinkPreview, MessageOut, ReactionOut } from "../../bridge/records";
import { ContactAvatar } from "../../components/Avatar";
import { conversationTitle, dayHeaderParts, handleLabel, shortDateLabel, type Contacts } from "../../display";
import { linkPreviews } from "../../state/caches";
import { AiSummaryButton, AiSummarySlot } from "../ai/AiPanel";
import { isAudio, triedAsImage, withoutCompanions } from "./attachmentModel";
import { AttachmentView } from "./Attachments";
import {
  WINDOW_STEP,
  detailCounts,
  highlight,
  isEmojiOnly,
  listedMessages,
  messageText,
  needsDayHeader,
  previewUrl,
  reactionChip,
  reactionIndex,
  restoredScrollTop,
  runsOf,
  sameSender,
  splitLinks,
  textBesideCard,
  windowLength,
  type KindFilter,
  type ScrollTarget,
} from "./conversationModel";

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

// A gate whose reports never all arrive (a file that never finishes loading) opens after this.
const REVEAL_FALLBACK_MS = 3000;

// What the reveal gate waits for among the visible messages: each image tried inline, each
// audio message with a file, and each preview lookup.
function gateKeys(visible: MessageOut[]): string[] {
  const keys: string[] = [];
  for (const m of visible) {
    withoutCompanions(m.attachments).forEach((a, i) => {
      if (triedAsImage(a) || (isAudio(a) && a.path)) keys.push(`m:${m.id}:${i}`);
    });
    if (previewUrl(messageText(m))) keys.push(`l:${m.id}`);
  }
  return keys;
}

export function ConversationView(p: ConversationProps) {
  const [filter, setFilter] = useState<KindFilter>("");
  const [size, setSize] = useState(WINDOW_STEP);
  const [revealed, setRevealed] = useState(false);
  const [, setReports] = useState(0);
  const settled = useRef(new Set<string>());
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
  const expected = useMemo(() => gateKeys(visible), [visible]);

  const report = useCallback((key: string) => {
    if (settled.current.has(key)) return;
    settled.current.add(key);
    setReports((n) => n + 1);
  }, []);

  const allSettled = expected.every((k) => settled.current.has(k));
  useLayoutEffect(() => {
    if (!revealed && allSettled) setRevealed(true);
  }, [revealed, allSettled]);
  useEffect(() => {
    const t = setTimeout(() => setRevealed(true), REVEAL_FALLBACK_MS);
    return () => clearTimeout(t);
  }, []);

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

function Pieces(props: { text: string; query: string }) {
  const parts = splitLinks(props.text);
  if (!props.query.trim() && parts.length === 1 && !parts[0].url) return <>{props.text}</>;
  return (
    <>
      {parts.map((piece, i) =>
        piece.url ? (
          <a
            key={i}
            href={piece.url}
            className="qv-bubble-link"
            onClick={(e) => {
              e.preventDefault();
              openUrl(piece.url!).catch(() => {});
            }}
          >
            {piece.text}
          </a>
        ) : (
          highlight(piece.text, props.query).map((h, k) => (h.bold ? <b key={`${i}-${k}`}>{h.text}</b> : h.text))
        ),
      )}
    </>
  );
}

interface RowProps {
  udid: string;
  m: MessageOut;
  prev: MessageOut | undefined;
  next: MessageOut | undefined;
  firstOfBlock: boolean;
  isGroup: boolean;
  contacts: Contacts;
  reactions: ReactionOut[] | undefined;
  query: string;
  report: (key: string) => void;
  onImage: (src: string) => void;
}

const MessageRow = memo(function MessageRow(props: RowProps) {
  const { m, prev, next, udid } = props;
  const text = messageText(m);
  const url = previewUrl(text);
  const [preview, setPreview] = useState<LinkPreview | null>(null);
  const report = props.report;

  useEffect(() => {
    if (!url) return;
    let live = true;
    linkPreviews.get(url).then((v) => {
      if (!live) return;
      setPreview(v);
      report(`l:${m.id}`);
    });
    return () => {
      live = false;
    };
  }, [url, m.id, report]);

  const card = preview && (preview.title || preview.image_url) ? preview : null;
  const bubbleText = text === null ? null : card && url ? textBesideCard(text, url) : text;
  const attachments = withoutCompanions(m.attachments);
  const fromMe = m.is_from_me;
  const samePrev = sameSender(prev, m);
  const lastOfBatch = !sameSender(next, m);
  const showName = props.isGroup && !fromMe && !samePrev;
  const avatarColumn = props.isGroup && !fromMe;
  const gap = props.firstOfBlock ? "qv-msg-gap-none" : samePrev ? "qv-msg-gap-small" : "qv-msg-gap-large";
  const emoji = bubbleText !== null && isEmojiOnly(bubbleText);
  const header = needsDayHeader(prev, m) ? dayHeaderParts(m.date_ms as number) : null;

  return (
    <>
      {header && (
        <div className="qv-day-header">
          <b>{header[0]}</b> {header[1]}
        </div>
      )}
      <div className={`qv-msg-row ${fromMe ? "qv-msg-sent" : "qv-msg-recv"} ${gap}`} data-message-id={m.id}>
        {avatarColumn && (
          <div className="qv-msg-avatar">
            {!samePrev && (
              <ContactAvatar
                udid={udid}
                contact={m.sender ? props.contacts[m.sender] : null}
                fallback={m.sender ?? "?"}
                size={28}
              />
            )}
          </div>
        )}
        <div className="qv-msg-column">
          {showName && <div className="qv-sender">{m.sender ? handleLabel(m.sender, props.contacts) : ""}</div>}
          {attachments.map((a, i) => (
            <div key={i} className="qv-attachment">
              <AttachmentView
                udid={udid}
                attachment={a}
                onSettled={() => report(`m:${m.id}:${i}`)}
                onImage={props.onImage}
              />
            </div>
          ))}
          {bubbleText !== null &&
            (emoji ? (
              <div className="qv-emoji-only">{bubbleText}</div>
            ) : (
              <div className={`qv-bubble ${fromMe ? "qv-bubble-sent" : "qv-bubble-recv"}${lastOfBatch ? " qv-bubble-tail" : ""}`} dir="auto">
                <Pieces text={bubbleText} query={props.query} />
              </div>
            ))}
          {card && (
            <a
              className="qv-preview-card"
              href={card.url}
              onClick={(e) => {
                e.preventDefault();
                openUrl(card.url).catch(() => {});
              }}
            >
              {card.image_url && (
                <img
                  className="qv-preview-image"
                  src={card.image_url}
                  alt=""
                  onError={(e) => (e.currentTarget.style.display = "none")}
                />
              )}
              {card.title && <span className="qv-preview-title">{card.title}</span>}
              {card.site_name && <span className="qv-preview-site">{card.site_name}</span>}
            </a>
          )}
          {m.was_edited && !m.was_removed && (bubbleText !== null || attachments.length > 0) && (
            <div className="qv-edited">Edited</div>
          )}
          {bubbleText === null && m.was_removed && <div className="qv-removed">This message was removed</div>}
          {props.reactions && (
            <div className="qv-reactions">
              {props.reactions.map((r, i) => (
                <span key={i} className="qv-reaction">
                  {reactionChip(r)}
                </span>
              ))}
            </div>
          )}
        </div>
      </div>
    </>
  );
});

const WHAT_TITLE: Record<Exclude<KindFilter, "">, string> = {
  attachments: "every attachment",
  photos: "only the photos",
  videos: "only the videos",
  audio: "only the audio messages",
  other: "only the other files",
};

function DetailsPanel(p: ConversationProps & { onFilter: (f: KindFilter) => void }) {
  const [open, setOpen] = useState(true);
  const c = useMemo(() => detailCounts(p.shown), [p.shown]);
  const participants = p.chat?.participants ?? [];

  if (!open) {
    return (
      <div className="qv-details qv-details-collapsed">
        <button type="button" className="qv-details-line" title="Show the conversation details" onClick={() => setOpen(true)}>
          Conversation details: {c.all.toLocaleString()} messages
          {c.attachments > 0 && `, ${c.attachments.toLocaleString()} attachments`}
        </button>
        {p.chat && <AiSummaryButton udid={p.udid} chatId={p.chat.id} />}
        <button type="button" className="qv-details-toggle" aria-label="Expand" onClick={() => setOpen(true)}>
          ▸
        </button>
      </div>
    );
  }
  const link = (n: number, noun: string, plural: boolean, filter: Exclude<KindFilter, "">) => (
    <button
      key={filter}
      type="button"
      className="qv-count-link"
      title={`Show ${WHAT_TITLE[filter]} in this conversation`}
      onClick={() => p.onFilter(filter)}
    >
      {n} {noun}
      {plural && n !== 1 ? "s" : ""}
    </button>
  );
  const counts = [
    c.attachments > 0 && link(c.attachments, "attachment", true, "attachments"),
    c.photos > 0 && link(c.photos, "photo", true, "photos"),
    c.videos > 0 && link(c.videos, "video", true, "videos"),
    c.audio > 0 && link(c.audio, "audio", false, "audio"),
    c.other > 0 && link(c.other, "other", false, "other"),
  ].filter(Boolean);
  return (
    <div className="qv-details">
      <button
        type="button"
        className="qv-details-toggle"
        aria-label="Collapse"
        title="Collapse the conversation details"
        onClick={() => setOpen(false)}
      >
        ▾
      </button>
      <div className="qv-details-body">
        {(participants.length > 0 || p.chat) && (
          <div className="qv-participants">
            {p.chat && <AiSummaryButton udid={p.udid} chatId={p.chat.id} />}
            {participants.map((h) => {
              const contact = p.contacts[h];
              const label = handleLabel(h, p.contacts);
              const inner = (
                <>
                  <ContactAvatar udid={p.udid} contact={contact} fallback={h} size={20} />
                  <span className="qv-participant-name" dir="auto">
                    {label}
                  </span>
                </>
              );
              return contact ? (
                <button
                  key={h}
                  type="button"
                  className="qv-participant"
                  title={`View ${label}'s contact card`}
                  onClick={() => p.onContact(contact.id)}
                >
                  {inner}
                </button>
              ) : (
                <span key={h} className="qv-participant" title={label}>
                  {inner}
                </span>
              );
            })}
          </div>
        )}
        <div>
          {c.all} messages, {c.sent} sent, {c.received} received
        </div>
        {c.earliest !== null && c.latest !== null && (
          <div>
            {c.earliest === c.latest
              ? shortDateLabel(c.earliest)
              : `${shortDateLabel(c.earliest)} – ${shortDateLabel(c.latest)}`}
          </div>
        )}
        {counts.length > 0 && (
          <div>
            {counts.map((el, i) => (
              <span key={i}>
                {i > 0 && ", "}
                {el}
              </span>
            ))}
          </div>
        )}
        {c.edited > 0 && <div>{c.edited} edited</div>}
      </div>
    </div>
  );
}
