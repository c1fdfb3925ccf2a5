// The formatting functions every screen shares, and the reading of a date field's value.

const grouped = (n: number) => n.toLocaleString();

export function byteSizeLabel(bytes: number): string {
  if (bytes >= 1_073_741_824) return `${(bytes / 1_073_741_824).toFixed(1)} GB`;
  if (bytes >= 1_048_576) return `${(bytes / 1_048_576).toFixed(0)} MB`;
  return `${Math.max(1, Math.round(bytes / 1024))} KB`;
}

export function durationLabel(seconds: number): string {
  if (seconds >= 3600) {
    return `${Math.floor(seconds / 3600)}h ${Math.floor((seconds % 3600) / 60)}m`;
  }
  if (seconds >= 60) return `${Math.floor(seconds / 60)}m ${seconds % 60}s`;
  return `${seconds}s`;
}

// Wi-Fi backups run at a quarter of the USB rate.
export function firstBackupEstimate(bytes: number, overWifi: boolean): string {
  const minutes = bytes / (overWifi ? 5_000_000 : 20_000_000) / 60;
  if (minutes < 8) return "about 5 minutes";
  if (minutes < 75) return `about ${Math.round(minutes / 5) * 5} minutes`;
  return `about ${grouped(Math.round(minutes / 30) / 2)} hours`;
}

export interface ArchiveCounts {
  message_count: number;
  conversation_count?: number | null;
  visible_message_count?: number | null;
}

const counted = (n: number, noun: string) => `${grouped(n)} ${noun}${n === 1 ? "" : "s"}`;

export function archiveSummaryLabel(a: ArchiveCounts): string {
  const parts: string[] = [];
  if (a.conversation_count != null) parts.push(counted(a.conversation_count, "conversation"));
  if (a.visible_message_count != null) parts.push(counted(a.visible_message_count, "message"));
  if (parts.length === 0) return counted(a.message_count, "message");
  return parts.join(" · ");
}

// The user's home folder at the front of a path becomes "~": "/Users/{name}/" on macOS and its
// Linux counterpart "/home/{name}/".
export function homeShortenedPath(path: string): string {
  return path.replace(/^\/(?:Users|home)\/[^/]+(?=\/)/, "~");
}

const STORAGE_FOLDER = /quillvault (backups|archives)/i;

export function locationDisplayName(root: string): string {
  if (root === "") return "this drive";
  const volume = /\/Volumes\/([^/]+)/.exec(root);
  if (volume) return volume[1];
  const parts = root.split("/").filter((p) => p !== "");
  if (parts.length === 0) return root;
  const last = parts[parts.length - 1];
  if (STORAGE_FOLDER.test(last) && parts.length > 1) return parts[parts.length - 2];
  return last;
}

const DATE_FIELD = /^(\d{4})-(\d{2})-(\d{2})$/;

function localDate(text: string, h: number, m: number, s: number, ms: number): number | null {
  const parts = DATE_FIELD.exec(text);
  if (!parts) return null;
  const [y, mo, d] = parts.slice(1).map(Number);
  const date = new Date(y, mo - 1, d, h, m, s, ms);
  // new Date rolls 2024-02-31 over into March; a date field never sends one, refuse it anyway.
  if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d) return null;
  return date.getTime();
}

// Local midnight at the start of a "YYYY-MM-DD" date; null for "" or anything malformed.
export function startOfLocalDay(text: string): number | null {
  return localDate(text, 0, 0, 0, 0);
}

// Local 23:59:59.999 of a "YYYY-MM-DD" date; null for "" or anything malformed.
export function endOfLocalDay(text: string): number | null {
  return localDate(text, 23, 59, 59, 999);
}

// Linux takes at most 255 bytes of UTF-8 in one file name (NAME_MAX); a title of 85 CJK
// characters fills it.
const FILE_NAME_MAX_BYTES = 255;

const utf8 = new TextEncoder();
const fileNameGraphemes = new Intl.Segmenter(undefined, { granularity: "grapheme" });
const utf8Length = (text: string) => utf8.encode(text).length;

// The longest start of `text` within `room` bytes: whole grapheme clusters (a flag, a family
// emoji, a letter with its marks), or whole code points when even the first cluster is longer.
function startWithin(text: string, room: number): string {
  let end = 0;
  let used = 0;
  for (const { segment } of fileNameGraphemes.segment(text)) {
    const size = utf8Length(segment);
    if (used + size > room) break;
    used += size;
    end += segment.length;
  }
  if (end > 0) return text.slice(0, end);
  for (const point of text) {
    const size = utf8Length(point);
    if (used + size > room) break;
    used += size;
    end += point.length;
  }
  return text.slice(0, end);
}

// `base` followed by `suffix` (an extension, " (2).csv", " - Verified Export.zip") in at most
// 255 UTF-8 bytes: only `base` is cut, at a character boundary, so the suffix always stays
// whole; a suffix that leaves no room at all is cut with the rest. A name that fits is unchanged.
export function fitFileName(base: string, suffix = ""): string {
  const whole = base + suffix;
  if (utf8Length(whole) <= FILE_NAME_MAX_BYTES) return whole;
  const room = FILE_NAME_MAX_BYTES - utf8Length(suffix);
  if (room <= 0) return startWithin(whole, FILE_NAME_MAX_BYTES);
  return startWithin(base, room) + suffix;
}
