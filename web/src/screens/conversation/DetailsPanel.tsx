// The details panel above a conversation: its participants, message counts and date range, and
// the attachment kinds as links that filter the messages; it collapses to one line.
import { useMemo, useState } from "react";
import type { ChatSummary, MessageOut } from "../../bridge/records";
import { ContactAvatar } from "../../components/Avatar";
import { handleLabel, shortDateLabel, type Contacts } from "../../display";
import { AiSummaryButton } from "../ai/AiPanel";
import { detailCounts, type KindFilter } from "./conversationModel";

const WHAT_TITLE: Record<Exclude<KindFilter, "">, string> = {
  attachments: "every attachment",
  photos: "only the photos",
  videos: "only the videos",
  audio: "only the audio messages",
  other: "only the other files",
};

interface DetailsProps {
  udid: string;
  chat: ChatSummary | null;
  shown: MessageOut[];
  contacts: Contacts;
  onContact: (contactId: number) => void;
  onFilter: (f: KindFilter) => void;
}

export function DetailsPanel(p: DetailsProps) {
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
