// One message of the conversation view: its day header, avatar and sender, attachments, bubble
// with links and search hits, link preview card, edited and removed notes and reactions. Each
// image, audio file and preview it draws is reported to the reveal gate once settled.
import { memo, useEffect, useState } from "react";
import { openUrl } from "../../bridge";
import type { LinkPreview, MessageOut, ReactionOut } from "../../bridge/records";
import { ContactAvatar } from "../../components/Avatar";
import { dayHeaderParts, handleLabel, type Contacts } from "../../display";
import { linkPreviews } from "../../state/caches";
import { withoutCompanions } from "./attachmentModel";
import { AttachmentView } from "./Attachments";
import {
  highlight,
  isEmojiOnly,
  messageText,
  needsDayHeader,
  previewUrl,
  reactionChip,
  sameSender,
  splitLinks,
  textBesideCard,
} from "./conversationModel";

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

export const MessageRow = memo(function MessageRow(props: RowProps) {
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
