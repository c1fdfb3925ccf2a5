// The conversation view's arithmetic, kept apart from drawing: reactions by target, the message
// text rules (emoji-only, preview URL, link splitting, highlighting), the window of visible
// messages, day headers, deleted runs and the details panel's counts.
import type { AttachmentOut, MessageOut, ReactionOut } from "../../bridge/records";
import { shownText } from "../../display";
import { attachmentKind, withoutCompanions, type AttachmentKind } from "./attachmentModel";

// Where a conversation opens scrolled to: a message, with the query highlighted in it.
export interface ScrollTarget {
  messageId: number;
  query: string;
}

export const WINDOW_STEP = 300;
// A search target opens with this many older messages above it.
const TARGET_CONTEXT = 40;
const DAY_HEADER_GAP_MS = 600_000;

// Reactions by the guid of the message they answer; removals add nothing.
export function reactionIndex(messages: MessageOut[]): Map<string, ReactionOut[]> {
  const index = new Map<string, ReactionOut[]>();
  for (const m of messages) {
    const r = m.reaction;
    if (!r || !r.target_message_guid || r.is_removal) continue;
    const list = index.get(r.target_message_guid);
    if (list) list.push(r);
    else index.set(r.target_message_guid, [r]);
  }
  return index;
}

const CHIPS: Record<string, string> = {
  sticker: "🖼️",
  loved: "❤️",
  liked: "👍",
  disliked: "👎",
  laughed: "😂",
  emphasized: "‼️",
  questioned: "❓",
};

export function reactionChip(r: ReactionOut): string {
  if (r.kind === "emoji") return r.emoji || "🙂";
  return CHIPS[r.kind] ?? r.kind;
}

// The shown text; null when nothing is left.
export function messageText(m: MessageOut): string | null {
  const t = shownText(m.text);
  return t === "" ? null : t;
}

const EMOJI_ONLY = /^(?:\p{Extended_Pictographic}|\p{Emoji_Component}|\u200D|\uFE0F)+$/u;

export function isEmojiOnly(text: string): boolean {
  const n = Array.from(text).length;
  return n >= 1 && n <= 8 && EMOJI_ONLY.test(text);
}

const URL_RE = /https?:\/\/\S+/;

export function previewUrl(text: string | null): string | null {
  if (text === null || isEmojiOnly(text)) return null;
  return URL_RE.exec(text)?.[0] ?? null;
}

export type Piece = { text: string; url?: string; bold?: boolean };

// Cuts a text at every http(s) URL; the URLs become link pieces.
export function splitLinks(text: string): Piece[] {
  const out: Piece[] = [];
  const re = new RegExp(URL_RE.source, "g");
  let last = 0;
  for (let m; (m = re.exec(text)); ) {
    if (m.index > last) out.push({ text: text.slice(last, m.index) });
    out.push({ text: m[0], url: m[0] });
    last = m.index + m[0].length;
  }
  if (last < text.length || out.length === 0) out.push({ text: text.slice(last) });
  return out;
}

// The text as a literal inside a regular expression.
export const escapeRegExp = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// Every occurrence of the trimmed query, case-insensitive, left to right without overlap.
export function highlight(text: string, query: string): Piece[] {
  const q = query.trim();
  if (q === "") return [{ text }];
  const re = new RegExp(escapeRegExp(q), "giu");
  const out: Piece[] = [];
  let last = 0;
  for (let m; (m = re.exec(text)); ) {
    if (m.index > last) out.push({ text: text.slice(last, m.index) });
    out.push({ text: m[0], bold: true });
    last = m.index + m[0].length;
  }
  if (last < text.length || out.length === 0) out.push({ text: text.slice(last) });
  return out;
}

// The text with its first link removed and spaces collapsed, shown when a preview card stands in
// for the link; null when nothing is left.
export function textBesideCard(text: string, url: string): string | null {
  const at = text.indexOf(url);
  const rest = (at < 0 ? text : text.slice(0, at) + text.slice(at + url.length)).replace(/[ \t]+/g, " ").trim();
  return rest === "" ? null : rest;
}

// ---- Filtering and the window ----

export type KindFilter = "" | "attachments" | "photos" | "videos" | "audio" | "other";

const BY_FILTER: Record<Exclude<KindFilter, "" | "attachments" | "other">, AttachmentKind> = {
  photos: "image",
  videos: "video",
  audio: "audio",
};

export function passesKindFilter(attachments: AttachmentOut[], filter: KindFilter): boolean {
  if (filter === "") return true;
  const kinds = withoutCompanions(attachments).map(attachmentKind);
  if (filter === "attachments") return kinds.length > 0;
  if (filter === "other") return kinds.some((k) => k !== "image" && k !== "video" && k !== "audio");
  return kinds.includes(BY_FILTER[filter]);
}

// The shown messages that are drawn as bubbles and pass the kind filter.
export function listedMessages(shown: MessageOut[], filter: KindFilter): MessageOut[] {
  return shown.filter((m) => !m.reaction && passesKindFilter(m.attachments, filter));
}

// How many of the newest listed messages are in the document: the window size, widened so that
// a search target and 40 older messages are inside.
export function windowLength(listedCount: number, size: number, targetIndex: number): number {
  const want = targetIndex >= 0 ? Math.max(size, listedCount - targetIndex + TARGET_CONTEXT) : size;
  return Math.min(listedCount, want);
}

// The scroll position that keeps the same messages in view after older ones joined above.
export function restoredScrollTop(anchor: { height: number; top: number }, newHeight: number): number {
  return newHeight - anchor.height + anchor.top;
}

// ---- Drawing rules ----

const hasDate = (m: MessageOut) => m.date_ms != null && m.date_ms !== 0;

export function needsDayHeader(prev: MessageOut | undefined, m: MessageOut): boolean {
  if (!hasDate(m)) return false;
  if (!prev || !hasDate(prev)) return true;
  return (m.date_ms as number) - (prev.date_ms as number) > DAY_HEADER_GAP_MS;
}

export function sameSender(a: MessageOut | undefined, b: MessageOut | undefined): boolean {
  return !!a && !!b && a.is_from_me === b.is_from_me && a.sender === b.sender;
}

export interface Run {
  deleted: boolean;
  start: number; // index of the first message of the run in the visible list
  messages: MessageOut[];
}

// Consecutive messages with the same is_deleted form a run.
export function runsOf(visible: MessageOut[]): Run[] {
  const runs: Run[] = [];
  visible.forEach((m, i) => {
    const last = runs[runs.length - 1];
    if (last && last.deleted === m.is_deleted) last.messages.push(m);
    else runs.push({ deleted: m.is_deleted, start: i, messages: [m] });
  });
  return runs;
}

export interface DetailCounts {
  all: number;
  sent: number;
  received: number;
  earliest: number | null;
  latest: number | null;
  edited: number;
  attachments: number;
  photos: number;
  videos: number;
  audio: number;
  other: number;
}

export function detailCounts(shown: MessageOut[]): DetailCounts {
  const c: DetailCounts = {
    all: 0, sent: 0, received: 0, earliest: null, latest: null, edited: 0,
    attachments: 0, photos: 0, videos: 0, audio: 0, other: 0,
  };
  for (const m of shown) {
    if (m.reaction) continue;
    c.all++;
    if (m.is_from_me) c.sent++;
    else c.received++;
    if (hasDate(m)) {
      const d = m.date_ms as number;
      if (c.earliest === null || d < c.earliest) c.earliest = d;
      if (c.latest === null || d > c.latest) c.latest = d;
    }
    if (m.was_edited) c.edited++;
    for (const a of withoutCompanions(m.attachments)) {
      c.attachments++;
      const k = attachmentKind(a);
      if (k === "image") c.photos++;
      else if (k === "video") c.videos++;
      else if (k === "audio") c.audio++;
    }
  }
  c.other = c.attachments - c.videos - c.audio - c.photos;
  return c;
}
