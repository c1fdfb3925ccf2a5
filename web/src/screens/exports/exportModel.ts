// The exports the page composes itself, as pure functions: safe file names, sender labels, the
// CSV and plain-text transcripts, the date range and file naming of the export of every
// conversation, thumbnail sizes and the texts of the result dialogs.
import type { MessageOut, VerifiedExportResult } from "../../bridge/records";
import { localeDate, shownText, type Contacts } from "../../display";
import { fileNameOf } from "../conversation/attachmentModel";
import { endOfLocalDay, fitFileName, startOfLocalDay } from "../../format";

const grouped = (n: number) => n.toLocaleString();
const counted = (n: number, noun: string) => `${grouped(n)} ${noun}${n === 1 ? "" : "s"}`;
const plural = (n: number, noun: string) => `${noun}${n === 1 ? "" : "s"}`;

// A conversation title usable as a file name: \ / : * ? " < > | become "-". Control characters
// (a NUL cuts a path; line breaks break dialogs) become "-" too.
export function safeFileName(title: string): string {
  // eslint-disable-next-line no-control-regex
  return title.replace(/[\\/:*?"<>|\u0000-\u001f\u007f]/g, "-");
}

// The name a save dialog proposes for a file of the conversation: its safe file name, then
// `suffix` (".csv", " - Verified Export.zip"), within the file system's 255 bytes.
export function proposedFileName(title: string, suffix: string): string {
  return fitFileName(safeFileName(title), suffix);
}

export function senderLabel(m: Pick<MessageOut, "is_from_me" | "sender">, contacts: Contacts): string {
  if (m.is_from_me) return "Me";
  if (!m.sender) return "Unknown";
  const contact = contacts[m.sender];
  return contact ? `${contact.display_name} (${m.sender})` : m.sender;
}

// "Mon, Mar 4, 2024, 3:07 PM" in an American English locale; the web view's locale by default.
export function transcriptDate(ms: number | null, locale?: string): string {
  if (ms == null) return "";
  return localeDate(ms, locale, {
    weekday: "short",
    year: "numeric",
    month: "short",
    day: "numeric",
    hour: "numeric",
    minute: "2-digit",
  });
}

export function transcriptText(m: Pick<MessageOut, "text">): string {
  return shownText(m.text);
}

export function attachmentNames(m: Pick<MessageOut, "attachments">): string[] {
  return m.attachments.map((a) => fileNameOf(a.filename) || a.mime_type || "attachment");
}

// The messages a transcript holds: every one that is not a reaction.
export function transcriptMessages(messages: MessageOut[]): MessageOut[] {
  return messages.filter((m) => !m.reaction);
}

// A spreadsheet reads a cell that starts with one of these as a formula; a leading apostrophe
// makes it text. The sender label is guarded only against the two that no handle starts with.
const FORMULA_START = /^[=+\-@\t\r]/;
const SENDER_FORMULA_START = /^[=@]/;

function guarded(field: string, start: RegExp): string {
  return start.test(field) ? "'" + field : field;
}

function csvField(field: string): string {
  return '"' + field.replaceAll('"', '""') + '"';
}

// Header "Date","From","Text","Attachments", one row per message that is not a reaction; every
// field quoted, rows joined by CR LF, no line break at the end, no byte-order mark.
export function csvTranscript(messages: MessageOut[], contacts: Contacts, locale?: string): string {
  const rows = [["Date", "From", "Text", "Attachments"]];
  for (const m of transcriptMessages(messages)) {
    rows.push([
      transcriptDate(m.date_ms, locale),
      guarded(senderLabel(m, contacts), SENDER_FORMULA_START),
      guarded(transcriptText(m), FORMULA_START),
      guarded(attachmentNames(m).join("; "), FORMULA_START),
    ]);
  }
  return rows.map((r) => r.map(csvField).join(",")).join("\r\n");
}

// "{date} {sender}: {text}", then "  Attachments: a, b" when there are any; entries apart by one
// empty line, no line break at the end.
export function textTranscript(messages: MessageOut[], contacts: Contacts, locale?: string): string {
  return transcriptMessages(messages)
    .map((m) => {
      const line = `${transcriptDate(m.date_ms, locale)} ${senderLabel(m, contacts)}: ${transcriptText(m)}`;
      return m.attachments.length > 0 ? `${line}\n  Attachments: ${attachmentNames(m).join(", ")}` : line;
    })
    .join("\n\n");
}

// Appended to the plain text of the open conversation when deleted messages were hidden.
export function omittedNote(hiddenDeleted: number): string {
  if (hiddenDeleted <= 0) return "";
  return `\n[${counted(hiddenDeleted, "message")} deleted on device omitted from this export]\n`;
}

export function savedText(written: number, path: string): string {
  return `Saved ${counted(written, "message")} to ${path.slice(path.lastIndexOf("/") + 1)}.`;
}

export function savedPdfText(path: string): string {
  return `Saved ${path.slice(path.lastIndexOf("/") + 1)}.`;
}

// ---- Verified export ----

export const VERIFIED_PREPARING =
  "Preparing verified export… This can take a minute for large conversations.";

export function verifiedExportParagraphs(r: Pick<VerifiedExportResult, "message_count" | "timestamped" | "manifest_sha256">): string[] {
  return [
    `Saved a verifiable export of ${grouped(r.message_count)} ${plural(r.message_count, "message")}.`,
    r.timestamped
      ? "A trusted timestamp is included. Anyone can verify the package with the steps in VERIFY.txt, no Quillvault needed."
      : "No trusted timestamp was added (you appear to be offline). Integrity is still fully verifiable; only the time is unattested.",
    `Manifest SHA-256:\n${r.manifest_sha256}`,
  ];
}

// ---- Export of every conversation ----

export type ExportFormat = "csv" | "txt" | "pdf";

export interface DateRange {
  from: number | null;
  to: number | null;
}

export function dateRangeOf(fromDate: string, toDate: string): DateRange {
  return { from: startOfLocalDay(fromDate), to: endOfLocalDay(toDate) };
}

export function inRange(m: Pick<MessageOut, "date_ms">, r: DateRange): boolean {
  if (r.from === null && r.to === null) return true;
  if (m.date_ms == null) return false;
  return (r.from === null || m.date_ms >= r.from) && (r.to === null || m.date_ms <= r.to);
}

// The first of "name.ext", "name (2).ext", "name (3).ext", … not yet in `used` (compared
// exactly); records it. The name is cut to fit the file system before the counter is added, so
// two long titles that begin alike still get names of their own.
export function uniqueName(title: string, used: Set<string>, extension: string): string {
  const base = safeFileName(title) || "conversation";
  let name = fitFileName(base, extension);
  for (let n = 2; used.has(name); n++) name = fitFileName(base, ` (${n})${extension}`);
  used.add(name);
  return name;
}

const FORMAT_WORD: Record<ExportFormat, string> = { csv: "CSV", pdf: "PDF", txt: "text" };

export function exportAllDoneText(exported: number, format: ExportFormat): string {
  if (exported === 0) return "No conversations had messages in that date range.";
  return `Exported ${grouped(exported)} ${plural(exported, "conversation")} to a folder of ${FORMAT_WORD[format]} files.`;
}

export function exportProgressText(done: number, total: number): string {
  return `Exporting ${grouped(done)} of ${grouped(total)}…`;
}

// Whether a step of an export of many conversations is read out: the first, the last, and each
// one that crosses a tenth of the way, so a long export is told about a dozen times, not once
// per conversation.
export function progressWorthTelling(done: number, total: number): boolean {
  if (done <= 1 || done >= total) return true;
  return Math.floor((done * 10) / total) !== Math.floor(((done - 1) * 10) / total);
}

export function exportAllIntro(conversations: number): string {
  return `Saves one file per conversation into a folder you choose. ${grouped(conversations)} ${plural(conversations, "conversation")} in this backup.`;
}

// ---- Print layout ----

// At most 560 px on the longer side, never enlarged, never below 1 px.
export function thumbnailSize(width: number, height: number): { width: number; height: number } {
  const scale = Math.min(1, 560 / Math.max(width, height));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

export function printMetaLine(opts: {
  count: number;
  firstLast: [string, string] | null;
  archived: string | null;
  omitted: number;
}): string {
  let line = counted(opts.count, "message");
  if (opts.firstLast) line += ` · ${opts.firstLast[0]} – ${opts.firstLast[1]}`;
  if (opts.archived) line += ` · Archived ${opts.archived}`;
  if (opts.omitted > 0) line += ` · ${counted(opts.omitted, "message")} deleted on device omitted`;
  return line;
}
