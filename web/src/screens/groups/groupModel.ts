// Groups without React: the colours offered, the assignment identity of a conversation, the
// group view's filter, its search (chat ids per backup, the merge of every backup's hits) and
// the texts it shows. The membership rule is the chat list's `groupOf` (../../display).
import type { ChatSummary, Group, GroupConversation, SearchFilters, SearchHit } from "../../bridge/records";
import { conversationTitle, groupOf, type Contacts } from "../../display";

export { groupOf };

export const GROUP_COLOURS: readonly { hex: string; name: string }[] = [
  { hex: "#FF3B30", name: "Red" },
  { hex: "#FF9500", name: "Orange" },
  { hex: "#FFCC00", name: "Yellow" },
  { hex: "#34C759", name: "Green" },
  { hex: "#32ADE6", name: "Cyan" },
  { hex: "#007AFF", name: "Blue" },
  { hex: "#5856D6", name: "Indigo" },
  { hex: "#AF52DE", name: "Purple" },
  { hex: "#EC4899", name: "Pink" },
  { hex: "#D8A7A0", name: "Rose" },
  { hex: "#A2845E", name: "Brown" },
  { hex: "#8E8E93", name: "Gray" },
];

// The colour of a new group.
export const NEW_GROUP_COLOUR = GROUP_COLOURS[0].hex;

export function isValidColour(text: string): boolean {
  return /^#[0-9a-fA-F]{6}$/.test(text);
}

// The named colour equal to `value` (any letter case), if any.
export function namedColour(value: string): { hex: string; name: string } | null {
  const v = value.toUpperCase();
  return GROUP_COLOURS.find((c) => c.hex === v) ?? null;
}

// What a hex field's text sets: trimmed, "#" added when missing, upper case; null unless valid.
export function hexFieldColour(text: string): string | null {
  const t = text.trim();
  const hex = t.startsWith("#") ? t : "#" + t;
  return isValidColour(hex) ? hex.toUpperCase() : null;
}

// The diameter of a group's colour dot drawn at `size` pixels.
export function dotDiameter(size: number): number {
  return Math.round(size * 0.72);
}

// The device of a backup id: the part before "@" (a live backup's id is its udid).
export function deviceUdidOf(backupId: string): string {
  const at = backupId.indexOf("@");
  return at < 0 ? backupId : backupId.slice(0, at);
}

// What an assignment names: a group chat by its guid alone, any other chat by its participants.
export function assignmentIdentity(chat: Pick<ChatSummary, "is_group" | "guid" | "participants">): {
  handles: string[];
  groupGuid: string | null;
} {
  return chat.is_group ? { handles: [], groupGuid: chat.guid } : { handles: [...chat.participants], groupGuid: null };
}

// The arguments of assign_chat for a conversation of `backupId`; `groupId` null takes it out.
export function assignArgs(chat: ChatSummary, backupId: string, groupId: string | null) {
  return { ...assignmentIdentity(chat), groupId, deviceUdid: deviceUdidOf(backupId) };
}

// The arguments of create_group for "Add & assign": blank name left to the backend, no emoji as null.
export function newGroupArgs(name: string, colour: string, emoji: string) {
  const icon = emoji.trim();
  return { name: name.trim(), color: colour, icon: icon === "" ? null : icon, note: null };
}

// The record update_group saves from the edit-group dialog's fields.
export function editedGroup(group: Group, f: { name: string; colour: string; emoji: string | null; note: string }): Group {
  return { ...group, name: f.name.trim(), color: f.colour, icon: (f.emoji ?? "").trim(), note: f.note };
}

// ---- The group view ----

export type ContactsByBackup = Record<string, Contacts>;

export function titleOf(c: GroupConversation, contacts: ContactsByBackup): string {
  return conversationTitle(c.chat, contacts[c.backup_id] ?? {});
}

// The conversations whose title (with their backup's contacts) or preview holds the query.
export function filterConversations(list: GroupConversation[], contacts: ContactsByBackup, query: string): GroupConversation[] {
  const q = query.trim().toLowerCase();
  if (q === "") return list;
  return list.filter(
    (c) => titleOf(c, contacts).toLowerCase().includes(q) || (c.chat.last_message_preview ?? "").toLowerCase().includes(q),
  );
}

export function sameConversation(a: GroupConversation, b: { backup_id: string; chat: { id: number } }): boolean {
  return a.backup_id === b.backup_id && a.chat.id === b.chat.id;
}

// The chat ids of each backup, backups in the order they first occur.
export function chatIdsByBackup(list: GroupConversation[]): [string, number[]][] {
  const out = new Map<string, number[]>();
  for (const c of list) {
    const ids = out.get(c.backup_id);
    if (ids) ids.push(c.chat.id);
    else out.set(c.backup_id, [c.chat.id]);
  }
  return [...out.entries()];
}

// The filters of one backup's search: its chats, live messages only.
export function groupSearchFilters(chatIds: number[]): SearchFilters {
  return { chat_ids: chatIds, include_deleted: false };
}

export type GroupHit = SearchHit & { backup_id: string };

export const GROUP_HIT_LIMIT = 200;

// Every backup's hits tagged with it, newest first (undated as 0; equal dates keep their
// order), at most 200.
export function mergeHits(results: { backupId: string; hits: SearchHit[] }[]): GroupHit[] {
  return results
    .flatMap((r) => r.hits.map((h) => ({ ...h, backup_id: r.backupId })))
    .sort((a, b) => (b.date_ms ?? 0) - (a.date_ms ?? 0))
    .slice(0, GROUP_HIT_LIMIT);
}

const plural = (n: number, noun: string) => `${n} ${noun}${n === 1 ? "" : "s"}`;

export function statusLine(s: { loading: boolean; locked: number; conversations: number; note: string | null }): string {
  const head = s.loading
    ? "Finding conversations…"
    : s.locked > 0
      ? "Locked: enter the backup password to view"
      : plural(s.conversations, "conversation");
  return s.note ? `${head} · ${s.note}` : head;
}

export function unlockTexts(names: string[]) {
  const several = names.length > 1;
  return {
    heading: several ? "Encrypted Backups" : "Encrypted Backup",
    body: several
      ? `This group spans ${names.length} encrypted devices. Unlock each one. The group opens once every device is unlocked.`
      : "This group's conversations are in an encrypted backup. Enter the backup password you set on your iOS device to open it.",
    note: `Quillvault remembers this for the session, so you won't be asked again for ${several ? "these devices" : "this device"} until you quit. It's kept in memory only, never written to disk.`,
    button: (name: string) => (several ? `Unlock ${name}` : "Unlock"),
  };
}

export function deleteGroupText(name: string): string {
  return `Delete the group "${name}"? This removes the group and its tags. Your conversations and archives are not touched.`;
}

export function exportedText(n: number, name: string): string {
  return `Exported ${plural(n, "conversation")} for ${name}.`;
}
