// Contact and conversation avatars: the contact's thumbnail when the address book has one, else a
// coloured badge with initials (or a silhouette for names without letters).
import { useEffect, useState } from "react";
import type { ChatSummary, ContactOut } from "../bridge/records";
import { avatarColour, avatarInitials, avatarInk, type Contacts } from "../display";
import { avatars } from "../state/caches";

function Silhouette(props: { size: number }) {
  return (
    <svg width={props.size} height={props.size} viewBox="0 0 24 24" aria-hidden="true" fill="currentColor">
      <circle cx="12" cy="8" r="4.2" />
      <path d="M3.5 21c.6-4.6 4-7.2 8.5-7.2s7.9 2.6 8.5 7.2z" />
    </svg>
  );
}

export function ContactAvatar(props: { udid: string; contact: ContactOut | null | undefined; fallback: string; size?: number }) {
  const size = props.size ?? 32;
  const contact = props.contact ?? null;
  const key = contact ? `${props.udid}:${contact.id}` : null;
  const [thumb, setThumb] = useState<{ key: string; url: string | null } | null>(null);
  // A thumbnail the web view cannot decode gives way to the badge.
  const [broken, setBroken] = useState<string | null>(null);

  useEffect(() => {
    if (!key) return;
    let live = true;
    avatars.get(key).then((url) => live && setThumb({ key, url }));
    return () => {
      live = false;
    };
  }, [key]);

  const name = contact?.display_name || props.fallback;
  const url = thumb && thumb.key === key && thumb.url !== broken ? thumb.url : null;
  const box = { width: size, height: size, minWidth: size };
  if (url) return <img className="qv-avatar" src={url} alt={name} style={box} onError={() => setBroken(url)} />;
  const initials = avatarInitials(name);
  return (
    <span
      className="qv-avatar qv-avatar-badge"
      aria-hidden="true"
      style={{ ...box, background: avatarColour(name), color: avatarInk(name), fontSize: 0.38 * size }}
    >
      {initials ?? <Silhouette size={0.72 * size} />}
    </span>
  );
}

export function ConversationAvatar(props: { udid: string; chat: ChatSummary | null; contacts: Contacts; size: number }) {
  const { chat, size } = props;
  if (chat?.is_group) {
    return (
      <span
        className="qv-avatar qv-avatar-group"
        aria-hidden="true"
        style={{ width: size, height: size, minWidth: size, fontSize: 0.38 * size }}
      >
        {chat.participants.length}
      </span>
    );
  }
  const first = chat?.participants[0];
  return (
    <ContactAvatar
      udid={props.udid}
      contact={first !== undefined ? props.contacts[first] : null}
      fallback={first ?? "?"}
      size={size}
    />
  );
}
