// How conversations are named and dated on screen: phone numbers, handle labels, conversation
// titles, the date labels and the avatar colour and initials. Pure functions; every screen of
// the archive browser, the group view and the exports draws names and dates through these.
import type { ChatSummary, ContactOut, Group } from "./bridge/records";

export type Contacts = Record<string, ContactOut>;

// "+1 (AAA) BBB-CCCC" for a handle holding ten digits (or eleven starting with 1); e-mail
// addresses and handles with letters are never numbers, whatever digits they hold.
export function usPhoneFormat(handle: string): string {
  if (handle.includes("@") || /\p{L}/u.test(handle)) return handle;
  let digits = handle.replace(/[^0-9]/g, "");
  if (digits.length === 11 && digits[0] === "1") digits = digits.slice(1);
  if (digits.length !== 10) return handle;
  return `+1 (${digits.slice(0, 3)}) ${digits.slice(3, 6)}-${digits.slice(6)}`;
}

export function handleLabel(handle: string, contacts: Contacts): string {
  const contact = contacts[handle];
  return contact ? contact.display_name : usPhoneFormat(handle);
}

export function conversationTitle(chat: ChatSummary, contacts: Contacts): string {
  if (chat.display_name) return chat.display_name;
  if (chat.participants.length === 0) return "Unknown";
  const first = handleLabel(chat.participants[0], contacts);
  return chat.participants.length === 1 ? first : `${first} +${chat.participants.length - 1}`;
}

// A message text as drawn: without the object-replacement characters (U+FFFC) by which iOS marks
// where each attachment sat, trimmed. Empty means there is no text to show.
export function shownText(text: string | null | undefined): string {
  return (text ?? "").replaceAll("\uFFFC", "").trim();
}

// ---- Dates (local time zone; the web view's locale unless one is given) ----

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

// Making a formatter costs far more than formatting, and a few serve every label of a long list:
// one per locale and options. The text is that of Date's toLocale…String with the same options.
const formatters = new Map<string, Intl.DateTimeFormat>();
export function localeDate(ms: number, locale: string | undefined, options: Intl.DateTimeFormatOptions): string {
  const date = new Date(ms);
  if (Number.isNaN(date.getTime())) return "Invalid Date";
  const key = `${locale ?? ""} ${JSON.stringify(options)}`;
  let format = formatters.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, options);
    formatters.set(key, format);
  }
  return format.format(date);
}

export function timeLabel(ms: number, locale?: string): string {
  return localeDate(ms, locale, { hour: "numeric", minute: "2-digit" });
}

// Today: the time; another day: "Mar 4". `now` is for tests.
export function listTimeLabel(ms: number | null, locale?: string, now: Date = new Date()): string {
  if (ms == null) return "";
  const d = new Date(ms);
  if (sameDay(d, now)) return timeLabel(ms, locale);
  return localeDate(ms, locale, { month: "short", day: "numeric" });
}

export function monthLabel(ms: number, locale?: string): string {
  return localeDate(ms, locale, { month: "short", year: "numeric" });
}

export function shortDateLabel(ms: number, locale?: string): string {
  return localeDate(ms, locale, { month: "short", day: "numeric", year: "numeric" });
}

// A snapshot's "YYYY-MM-DD_HHMMSS" stamp as a local date and time; anything else unchanged.
export function archiveTimestampLabel(stamp: string, locale?: string): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})_(\d{2})(\d{2})(\d{2})$/.exec(stamp);
  if (!m) return stamp;
  const [y, mo, d, h, mi, s] = m.slice(1).map(Number);
  const date = new Date(y, mo - 1, d, h, mi, s);
  if (Number.isNaN(date.getTime())) return stamp;
  return localeDate(date.getTime(), locale, {
    month: "short",
    day: "numeric",
    year: "numeric",
    hour: "numeric",
    minute: "2-digit",
  });
}

// The address book keeps a birthday as seconds since 2001-01-01 UTC ("-312379200"): shown as that
// day in UTC, where it was stored. Text that is no such number is shown as it is.
const APPLE_EPOCH_MS = 978_307_200_000;
const MAX_DATE_MS = 8.64e15;
export function birthdayLabel(stored: string, locale?: string): string {
  const t = stored.trim();
  if (!/^[+-]?\d+(\.\d+)?$/.test(t)) return stored;
  const ms = APPLE_EPOCH_MS + Number(t) * 1000;
  if (!(Math.abs(ms) <= MAX_DATE_MS)) return stored;
  return localeDate(ms, locale, { year: "numeric", month: "long", day: "numeric", timeZone: "UTC" });
}

// The text after "@" of an archive id, none for a live backup's udid.
export function archiveTimestamp(backupId: string): string | null {
  const at = backupId.indexOf("@");
  return at < 0 ? null : backupId.slice(at + 1);
}

// ---- Avatars ----

// hsl(hue, 50%, 55%) where hue comes from a 31-multiplier hash of the UTF-16 code units,
// wrapped to a signed 32-bit integer at every step.
export function avatarColour(name: string): string {
  return `hsl(${avatarHue(name)}, 50%, 55%)`;
}

function avatarHue(name: string): number {
  let h = 0;
  for (let i = 0; i < name.length; i++) h = (Math.imul(h, 31) + name.charCodeAt(i)) | 0;
  return Math.abs(h) % 360;
}

// The initials' colour on the avatar colour: black or white, whichever contrasts more. One of
// the two always reaches 4.5:1, since their two contrast ratios multiply to 21.
export function avatarInk(name: string): "#000" | "#fff" {
  const hue = avatarHue(name) / 60;
  const chroma = (1 - Math.abs(2 * 0.55 - 1)) * 0.5;
  const x = chroma * (1 - Math.abs((hue % 2) - 1));
  const m = 0.55 - chroma / 2;
  const [r, g, b] = [[chroma, x, 0], [x, chroma, 0], [0, chroma, x], [0, x, chroma], [x, 0, chroma], [chroma, 0, x]][Math.floor(hue) % 6];
  const linear = (c: number) => (c + m <= 0.04045 ? (c + m) / 12.92 : ((c + m + 0.055) / 1.055) ** 2.4);
  const luminance = 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
  return (luminance + 0.05) / 0.05 >= 1.05 / (luminance + 0.05) ? "#000" : "#fff";
}

// Null when the name holds no letter: the badge then shows a silhouette.
export function avatarInitials(name: string): string | null {
  if (!/\p{L}/u.test(name)) return null;
  const words = name.replace(/^\+/, "").trim().split(/\s+/u).filter((w) => w !== "");
  const first = (w: string) => (Array.from(w)[0] ?? "").toUpperCase();
  if (words.length === 0) return "?";
  if (words.length === 1) return first(words[0]);
  return first(words[0]) + first(words[words.length - 1]);
}

// ---- The chat list ----

// The first group that holds the conversation: by guid for a group chat, else by any participant.
export function groupOf(chat: ChatSummary, groups: Group[]): Group | null {
  for (const g of groups) {
    if (chat.is_group ? g.group_guids.includes(chat.guid) : chat.participants.some((p) => g.handles.includes(p))) {
      return g;
    }
  }
  return null;
}

// Whether the conversation matches a lower-cased query by title, participants or preview.
export function chatTextMatch(chat: ChatSummary, contacts: Contacts, lowerQuery: string): boolean {
  if (conversationTitle(chat, contacts).toLowerCase().includes(lowerQuery)) return true;
  for (const p of chat.participants) {
    if (handleLabel(p, contacts).toLowerCase().includes(lowerQuery) || p.toLowerCase().includes(lowerQuery)) {
      return true;
    }
  }
  return (chat.last_message_preview ?? "").toLowerCase().includes(lowerQuery);
}

export interface ChatListFilter {
  deletedOnly: boolean;
  groupId: string | null;
  query: string;
  // Any message-search filter is set (the rows then give way to the message hits).
  searchFiltersSet: boolean;
}

// The conversation rows, in the order list_chats gave them.
export function visibleChats(
  chats: ChatSummary[],
  groups: Group[],
  contacts: Contacts,
  f: ChatListFilter,
): ChatSummary[] {
  let base: ChatSummary[];
  if (f.deletedOnly) {
    base = chats.filter((c) => c.deleted_count > 0);
  } else {
    base = chats.filter((c) => c.has_live_messages);
    const group = f.groupId === null ? undefined : groups.find((g) => g.id === f.groupId);
    if (group) base = base.filter((c) => groupOf(c, groups)?.id === group.id);
  }
  const q = f.query.trim().toLowerCase();
  if (q !== "") return base.filter((c) => chatTextMatch(c, contacts, q));
  return f.searchFiltersSet ? [] : base;
}

// The row that takes the keyboard focus: the current one while visible, else the selected
// conversation when visible, else the first row.
export function activeRowFor(rows: ChatSummary[], active: number | null, selected: number | null): number | null {
  if (active !== null && rows.some((r) => r.id === active)) return active;
  if (selected !== null && rows.some((r) => r.id === selected)) return selected;
  return rows.length > 0 ? rows[0].id : null;
}

// Where ArrowUp/ArrowDown/Home/End move the active row (no wrap); null for any other key.
export function rowAfterKey(rows: ChatSummary[], active: number | null, key: string): number | null {
  if (rows.length === 0) return null;
  const at = Math.max(0, rows.findIndex((r) => r.id === active));
  switch (key) {
    case "ArrowDown":
      return rows[Math.min(rows.length - 1, at + 1)].id;
    case "ArrowUp":
      return rows[Math.max(0, at - 1)].id;
    case "Home":
      return rows[0].id;
    case "End":
      return rows[rows.length - 1].id;
    default:
      return null;
  }
}

// A day header: the bold "Mon, Mar 4" part and the time after it.
export function dayHeaderParts(ms: number, locale?: string): [string, string] {
  const day = localeDate(ms, locale, { weekday: "short", month: "short", day: "numeric" });
  return [day, timeLabel(ms, locale)];
}
