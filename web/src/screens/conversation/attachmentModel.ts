// Attachment rules shared by the conversation view and the print layout: the kind of an
// attachment, its name and size labels, the 3GPP companion rule and the vCard reading.
import type { AttachmentOut } from "../../bridge/records";
import { fitFileName } from "../../format";

const AUDIO_EXT = new Set(["caf", "amr", "m4a", "mp3", "wav", "aac", "aif", "aiff", "opus"]);
const VIDEO_EXT = new Set(["mov", "mp4", "m4v", "3gp", "3g2", "hevc", "avi", "mkv", "webm"]);
// An attachment of unknown type larger than this is never read whole just to try it as an image.
export const UNTYPED_IMAGE_LIMIT = 30 * 1024 * 1024;

export function extensionOf(filename: string | null): string {
  if (!filename) return "";
  const dot = filename.lastIndexOf(".");
  return dot < 0 ? "" : filename.slice(dot + 1).toLowerCase();
}

export function fileNameOf(filename: string | null): string | null {
  if (filename == null) return null;
  const last = filename.slice(filename.lastIndexOf("/") + 1);
  return last === "" ? filename : last;
}

// The name the save dialog proposes: the attachment's file name ("attachment" without one),
// cut to the file system's 255 bytes with its extension kept.
export function saveAsName(filename: string | null): string {
  const name = fileNameOf(filename) ?? "attachment";
  const dot = name.lastIndexOf(".");
  return dot > 0 ? fitFileName(name.slice(0, dot), name.slice(dot)) : fitFileName(name);
}

export function isImage(a: AttachmentOut): boolean {
  if (a.mime_type) return a.mime_type.startsWith("image/");
  const ext = extensionOf(a.filename);
  return !AUDIO_EXT.has(ext) && !VIDEO_EXT.has(ext);
}

export function isVideo(a: AttachmentOut): boolean {
  return a.mime_type ? a.mime_type.startsWith("video/") : VIDEO_EXT.has(extensionOf(a.filename));
}

export function isAudio(a: AttachmentOut): boolean {
  return a.mime_type ? a.mime_type.startsWith("audio/") : AUDIO_EXT.has(extensionOf(a.filename));
}

export function isVcard(a: AttachmentOut): boolean {
  return (
    a.mime_type === "text/vcard" ||
    a.mime_type === "text/x-vcard" ||
    (fileNameOf(a.filename) ?? "").toLowerCase().endsWith(".vcf")
  );
}

// Whether the inline image is tried: an image with a file, and not a large file of unknown type.
export function triedAsImage(a: AttachmentOut): boolean {
  if (!a.path || !isImage(a)) return false;
  return !!a.mime_type || (a.total_bytes ?? 0) <= UNTYPED_IMAGE_LIMIT;
}

export type AttachmentKind = "image" | "video" | "audio" | "vcard" | "pdf" | "calendar" | "file";

export function attachmentKind(a: AttachmentOut): AttachmentKind {
  if (isImage(a)) return "image";
  if (isVideo(a)) return "video";
  if (isAudio(a)) return "audio";
  if (isVcard(a)) return "vcard";
  const lower = (a.filename ?? "").toLowerCase();
  if (a.mime_type === "application/pdf" || lower.endsWith(".pdf")) return "pdf";
  if (a.mime_type === "text/calendar" || lower.endsWith(".ics")) return "calendar";
  return "file";
}

export const KIND_ICON: Record<AttachmentKind, string> = {
  image: "🖼",
  video: "🎬",
  audio: "🎤",
  vcard: "👤",
  pdf: "📄",
  calendar: "📅",
  file: "📎",
};

export const KIND_LABEL: Record<AttachmentKind, string> = {
  image: "Image",
  video: "Video",
  audio: "Audio message",
  vcard: "Contact card",
  pdf: "PDF",
  calendar: "Calendar invite",
  file: "File",
};

export function attachmentSizeLabel(bytes: number | null): string {
  if (bytes == null) return "";
  if (bytes >= 1_073_741_824) return `${(bytes / 1_073_741_824).toFixed(1)} GB`;
  if (bytes >= 1_048_576) return `${(bytes / 1_048_576).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(bytes / 1024))} KB`;
}

function baseName(filename: string | null): string {
  const name = fileNameOf(filename) ?? "";
  const dot = name.lastIndexOf(".");
  return (dot < 0 ? name : name.slice(0, dot)).toLowerCase();
}

// Drops the 3GPP copy that iOS keeps beside a video of the same base name.
export function withoutCompanions(list: AttachmentOut[]): AttachmentOut[] {
  // A companion needs a video beside it; most messages have no attachment or one.
  if (list.length < 2) return list;
  const videos = new Set(
    list
      .filter((a) => a.mime_type?.startsWith("video/") && a.mime_type !== "video/3gpp")
      .map((a) => baseName(a.filename)),
  );
  if (videos.size === 0) return list;
  return list.filter((a) => !(a.mime_type === "video/3gpp" && videos.has(baseName(a.filename))));
}

// ---- vCards ----

export type VcardCard =
  | { kind: "location"; name: string | null; mapsUrl: string | null }
  | { kind: "contact"; name: string | null; detail: string | null };

// The value of the first line that starts with the property (parameters allowed), trimmed.
function property(lines: string[], name: string): string | null {
  const re = new RegExp(`^${name}(?:;[^:]*)?:(.*)$`, "i");
  for (const line of lines) {
    const m = re.exec(line);
    if (m) return m[1].trim();
  }
  return null;
}

const MAPS_URL = /https?:\/\/maps\.apple\.com[^\s]*/i;

export function parseVcard(text: string): VcardCard {
  const lines = text.replace(/\r?\n[ \t]/g, "").split(/\r?\n/);
  const fn = property(lines, "FN") || null;
  const url = property(lines, "URL");
  const inText = MAPS_URL.exec(text.replace(/\r?\n[ \t]/g, ""));
  if (inText || (url && /maps\.apple\.com/i.test(url))) {
    return { kind: "location", name: fn, mapsUrl: inText ? inText[0] : url || null };
  }
  let name = fn;
  if (!name) {
    const n = property(lines, "N");
    const parts = (n ?? "").split(";").filter((p) => p.trim() !== "").reverse();
    name = parts.length > 0 ? parts.join(" ") : null;
  }
  return { kind: "contact", name, detail: property(lines, "TEL") || property(lines, "EMAIL") || null };
}

// The UTF-8 text of a "data:...;base64,..." URL.
export function dataUrlText(dataUrl: string): string {
  const comma = dataUrl.indexOf(",");
  const bin = atob(dataUrl.slice(comma + 1));
  const bytes = Uint8Array.from(bin, (c) => c.charCodeAt(0));
  return new TextDecoder().decode(bytes);
}
