// Exports made in the page: CSV and plain-text transcripts, the verified export, PDF and printing
// of the open conversation through a hidden print layout with small JPEG thumbnails, and the
// export of every conversation of a backup into a folder. The archive browser mounts these.
import {
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type RefObject,
  type ReactNode,
} from "react";
import { createPortal } from "react-dom";
import { failureText, invoke } from "../../bridge";
import { message, openDialog, saveDialog } from "../../bridge/dialogs";
import type { AttachmentOut, ChatSummary, MessageOut } from "../../bridge/records";
import { localeDate, type Contacts } from "../../display";
import { BusyOverlay } from "../../components/BusyOverlay";
import { Modal } from "../../components/Modal";
import { DateRangeFields } from "../../components/DateRangeFields";
import { StableWidthLabel } from "../../components/StableWidthLabel";
import { announce } from "../../components/announce";
import { useFocusBackWhenDone } from "../../components/focusBack";
import { menuKeyDown } from "../../components/menuKeys";
import { usePopupMenu } from "../../components/popupMenu";
import { status } from "../../components/status";
import { withoutCompanions } from "../attachmentModel";
import {
  csvTranscript,
  dateRangeOf,
  exportAllDoneText,
  exportAllIntro,
  exportProgressText,
  inRange,
  omittedNote,
  printMetaLine,
  progressWorthTelling,
  safeFileName,
  savedPdfText,
  savedText,
  textTranscript,
  thumbnailSize,
  transcriptMessages,
  transcriptText,
  uniqueName,
  verifiedExportParagraphs,
  VERIFIED_PREPARING,
  type ExportFormat,
} from "./exportModel";
import "../styles/exports.css";

// The open conversation as the archive browser holds it.
export interface ExportConversation {
  // The backup id (a udid or "<udid>@<timestamp>").
  udid: string;
  // The selected conversation when it is in the list, else none (nothing is exported then).
  chat: ChatSummary | null;
  // Its conversation title.
  title: string;
  // The shown messages (the deleted ones in deleted-only mode, else the others), reactions included.
  shown: MessageOut[];
  // Deleted messages hidden from the shown ones (0 in deleted-only mode).
  hiddenDeleted: number;
  contacts: Contacts;
  // The archive timestamp label of a snapshot, none for a live backup.
  archivedLabel: string | null;
}

export type PrintVcard =
  | { kind: "location"; name: string | null; mapsUrl: string | null }
  | { kind: "contact"; name: string | null; detail: string | null };

// The attachment and display rules the print layout draws with, given by the archive browser.
export interface PrintRules {
  conversationTitle(chat: ChatSummary): string;
  handleLabel(handle: string): string;
  shortDateLabel(ms: number): string;
  isImage(a: AttachmentOut): boolean;
  isVcard(a: AttachmentOut): boolean;
  // "{icon} {label}", ": {file name}", " ({size})", " (not in backup)" of an attachment line.
  attachmentLine(a: AttachmentOut): string;
  // The contact-file parse of a vCard attachment; none when it fails.
  contactFile(udid: string, path: string): Promise<PrintVcard | null>;
}


// Every outcome of an export is read out in a status region as well as shown in the shell's
// message dialog (the group view's "Export all" too).
export async function failed(title: string, e: unknown) {
  announce(`${title}: ${failureText(e)}`);
  await message(failureText(e), { title, kind: "error" });
}

export async function succeeded(text: string, title: string) {
  announce(text);
  await message(text, { title });
}

// ---- CSV and plain text of the open conversation ----

// Saves the transcript of the shown messages; every outcome ends in a message dialog.
export async function exportTranscript(kind: "csv" | "txt", c: ExportConversation): Promise<void> {
  if (!c.chat) return;
  const name = safeFileName(c.title);
  const path = await saveDialog(
    kind === "csv"
      ? { defaultPath: `${name}.csv`, filters: [{ name: "CSV", extensions: ["csv"] }] }
      : { defaultPath: `${name}.txt`, filters: [{ name: "Plain text", extensions: ["txt"] }] },
  );
  if (!path) return;
  status.showBusy(kind === "csv" ? "Writing CSV…" : "Writing text file…");
  const contents =
    kind === "csv"
      ? csvTranscript(c.shown, c.contacts)
      : textTranscript(c.shown, c.contacts) + omittedNote(c.hiddenDeleted);
  try {
    await invoke("save_text_file", { path, contents });
    status.hide();
    await succeeded(savedText(transcriptMessages(c.shown).length, path), "Export complete");
  } catch (e) {
    status.hide();
    await failed("Export failed", e);
  }
}

// ---- Verified export ----

export async function exportVerified(c: ExportConversation, setPreparing: (on: boolean) => void): Promise<void> {
  if (!c.chat) return;
  const dest = await saveDialog({
    defaultPath: `${safeFileName(c.title)} - Verified Export.zip`,
    filters: [{ name: "Zip archive", extensions: ["zip"] }],
  });
  if (!dest) return;
  setPreparing(true);
  status.showBusy(VERIFIED_PREPARING);
  try {
    const r = await invoke("create_verified_export", { id: c.udid, chatId: c.chat.id, label: c.title, dest });
    status.hide();
    const paragraphs = verifiedExportParagraphs(r);
    announce(paragraphs.slice(0, 2).join(" "));
    await message(paragraphs.join("\n\n"), { title: "Verified export complete" });
  } catch (e) {
    status.hide();
    await failed("Verified export failed", e);
  } finally {
    setPreparing(false);
    status.hide();
  }
}

// ---- Print layout preparation ----

// A JPEG of at most 560 × 560 pixels; none when the image does not load or cannot be drawn.
export function printThumbnail(dataUrl: string): Promise<string | null> {
  return new Promise((resolve) => {
    const img = new Image();
    img.onerror = () => resolve(null);
    img.onload = () => {
      if (img.naturalWidth === 0) return resolve(null);
      const size = thumbnailSize(img.naturalWidth, img.naturalHeight);
      const canvas = document.createElement("canvas");
      canvas.width = size.width;
      canvas.height = size.height;
      const ctx = canvas.getContext("2d");
      if (!ctx) return resolve(null);
      ctx.drawImage(img, 0, 0, size.width, size.height);
      resolve(canvas.toDataURL("image/jpeg", 0.82));
    };
    img.src = dataUrl;
  });
}

const MAX_PRINT_IMAGES = 500;

// One animation frame; a minimised or hidden window draws no frames, so a short timer stands
// in and a long export never stalls there.
function frame(): Promise<void> {
  return new Promise((resolve) => {
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      resolve();
    };
    requestAnimationFrame(finish);
    setTimeout(finish, 100);
  });
}

// Settles after `ms` at the latest, whatever the promise does.
function atMost(promise: Promise<unknown>, ms: number): Promise<void> {
  return new Promise((resolve) => {
    const done = () => resolve();
    promise.then(done, done);
    setTimeout(done, ms);
  });
}

// Two frames, then the layout's catching up with its messages, then the decoding of every
// thumbnail (a failed or, in a hidden window, stalled decode is not waited for).
async function waitForLayout(layout: HTMLElement | null, behind: RefObject<boolean>): Promise<void> {
  await frame();
  await frame();
  while (behind.current) await frame();
  if (!layout) return;
  await Promise.all([...layout.querySelectorAll("img")].map((img) => atMost(Promise.resolve().then(() => img.decode()), 2000)));
}

export interface PrintAssets {
  thumbnails: Map<string, string | null>;
  vcards: Map<string, PrintVcard | null>;
}

// Fills the thumbnails of the first 500 images and the vCard results; false when nothing was
// missing (the layout needs no redraw).
export async function prepareAttachments(
  udid: string,
  messages: MessageOut[],
  assets: PrintAssets,
  rules: Pick<PrintRules, "isImage" | "isVcard" | "contactFile">,
  onBusy: (on: boolean) => void,
  thumbnail: (dataUrl: string) => Promise<string | null> = printThumbnail,
): Promise<boolean> {
  const images: string[] = [];
  const vcards: string[] = [];
  for (const m of transcriptMessages(messages)) {
    for (const a of withoutCompanions(m.attachments)) {
      if (!a.path) continue;
      if (rules.isImage(a)) images.push(a.path);
      else if (rules.isVcard(a)) vcards.push(a.path);
    }
  }
  const firstImages = images.slice(0, MAX_PRINT_IMAGES);
  if (firstImages.every((p) => assets.thumbnails.has(p)) && vcards.every((p) => assets.vcards.has(p))) return false;
  onBusy(true);
  try {
    for (const path of firstImages) {
      if (assets.thumbnails.has(path)) continue;
      let thumb: string | null = null;
      try {
        const url = await invoke("read_attachment", { udid, path });
        if (url.startsWith("data:image/")) thumb = await thumbnail(url);
      } catch {
        thumb = null;
      }
      assets.thumbnails.set(path, thumb);
    }
    for (const path of vcards) {
      if (assets.vcards.has(path)) continue;
      assets.vcards.set(path, await rules.contactFile(udid, path).catch(() => null));
    }
  } finally {
    onBusy(false);
  }
  return true;
}

// ---- The print layout ----

const URL_PATTERN = /https?:\/\/[^\s<>"')\]]+/g;

function linked(text: string): ReactNode[] {
  const out: ReactNode[] = [];
  let at = 0;
  for (const m of text.matchAll(URL_PATTERN)) {
    if (m.index > at) out.push(text.slice(at, m.index));
    out.push(
      <a key={m.index} href={m[0]}>
        {m[0]}
      </a>,
    );
    at = m.index + m[0].length;
  }
  if (at < text.length) out.push(text.slice(at));
  return out;
}

function printDate(ms: number | null): string {
  if (ms == null) return "";
  return localeDate(ms, undefined, { year: "numeric", month: "short", day: "numeric", hour: "numeric", minute: "2-digit" });
}

function vcardLine(v: PrintVcard): ReactNode {
  if (v.kind === "location") {
    return (
      <>
        {"📍 Location" + (v.name ? `: ${v.name}` : "")}
        {v.mapsUrl && (
          <>
            {" · "}
            <a href={v.mapsUrl}>{v.mapsUrl}</a>
          </>
        )}
      </>
    );
  }
  return "👤 Contact card" + (v.name ? `: ${v.name}` : "") + (v.detail ? ` · ${v.detail}` : "");
}

export interface PrintLayoutProps {
  title: string;
  isGroup: boolean;
  messages: MessageOut[];
  archivedLabel: string | null;
  omitted: number;
  assets: PrintAssets;
  rules: PrintRules;
  // Raised after each attachment preparation so the layout redraws.
  version: number;
  // Only the first this many messages are drawn yet (all when absent).
  drawn?: number;
}

// Never displayed on screen; the print stylesheet shows only this when printing.
export function PrintLayout(p: PrintLayoutProps) {
  const { list, firstLast } = useMemo(() => {
    const list = transcriptMessages(p.messages);
    const dated = list.filter((m) => m.date_ms != null).map((m) => m.date_ms!);
    const firstLast: [string, string] | null =
      dated.length > 0 ? [p.rules.shortDateLabel(Math.min(...dated)), p.rules.shortDateLabel(Math.max(...dated))] : null;
    return { list, firstLast };
  }, [p.messages, p.rules]);
  return (
    <div className="qv-print-layout" aria-hidden="true" data-version={p.version}>
      <header className="qv-print-header">
        <h1>{p.title}</h1>
        <div className="qv-print-meta">
          {printMetaLine({ count: list.length, firstLast, archived: p.archivedLabel, omitted: p.omitted })}
        </div>
      </header>
      {(p.drawn === undefined ? list : list.slice(0, p.drawn)).map((m) => (
        <PrintMessage key={m.id} m={m} isGroup={p.isGroup} assets={p.assets} rules={p.rules} version={p.version} />
      ))}
    </div>
  );
}

// One message block; memoised so drawing more of a long layout leaves the drawn ones alone.
const PrintMessage = memo(function PrintMessage(
  p: Pick<PrintLayoutProps, "isGroup" | "assets" | "rules" | "version"> & { m: MessageOut },
) {
  const m = p.m;
  const who = m.is_from_me ? "Me" : m.sender ? p.rules.handleLabel(m.sender) : "Unknown";
  const note = m.is_deleted ? " · deleted on device, kept in archive" : m.was_edited ? " · edited" : "";
  const text = transcriptText(m);
  return (
    <div className={"qv-print-msg " + (m.is_from_me ? "sent" : "received")}>
      <div className="qv-print-head">
        {(p.isGroup && !m.is_from_me ? `${who} · ` : "") + printDate(m.date_ms) + note}
      </div>
      {text !== "" ? (
        <div className="qv-print-bubble">{linked(text)}</div>
      ) : (
        m.was_removed && <div className="qv-print-removed">[message removed]</div>
      )}
      {withoutCompanions(m.attachments).map((a, i) => {
        const thumb = a.path && p.rules.isImage(a) ? p.assets.thumbnails.get(a.path) : null;
        if (thumb) return <img key={i} className="qv-print-thumb" src={thumb} alt={a.filename ?? "Image"} />;
        const card = a.path && !p.rules.isImage(a) && p.rules.isVcard(a) ? p.assets.vcards.get(a.path) : null;
        return (
          <div key={i} className="qv-print-attachment">
            {card ? vcardLine(card) : p.rules.attachmentLine(a)}
          </div>
        );
      })}
    </div>
  );
});

// Redrawn only when its own inputs change, not with every render of the archive browser.
const StillPrintLayout = memo(PrintLayout);
const NO_MESSAGES: MessageOut[] = [];
const DRAWN_PER_STEP = 500;

// In the page's idle time, so a step does not hold up what the page is doing; after 100 ms at
// the latest, so a window that is never idle or drawn still gets there.
function whenIdle(run: () => void): () => void {
  if (typeof requestIdleCallback === "function") {
    const id = requestIdleCallback(run, { timeout: 100 });
    return () => cancelIdleCallback(id);
  }
  const id = setTimeout(run, 0);
  return () => clearTimeout(id);
}

// The layout of a long conversation takes a while to build, so it is drawn a step at a time,
// each in a task of its own, and the conversation on screen is not held up (a short one is drawn
// at once); `behind` is true until every message is drawn.
const BackgroundPrintLayout = memo(function BackgroundPrintLayout(
  p: PrintLayoutProps & { behind: RefObject<boolean> },
) {
  const { behind, ...props } = p;
  const [drawn, setDrawn] = useState({ of: NO_MESSAGES, count: 0 });
  const count = drawn.of === props.messages ? drawn.count : props.messages.length <= DRAWN_PER_STEP ? DRAWN_PER_STEP : 0;
  const caughtUp = count >= props.messages.length;
  useLayoutEffect(() => {
    behind.current = !caughtUp;
  }, [behind, caughtUp]);
  useLayoutEffect(
    () => () => {
      behind.current = false;
    },
    [behind],
  );
  useEffect(() => {
    if (caughtUp) return;
    return whenIdle(() => setDrawn({ of: props.messages, count: count + DRAWN_PER_STEP }));
  }, [props.messages, count, caughtUp]);
  return <StillPrintLayout {...props} drawn={caughtUp ? undefined : count} />;
});

// ---- The export actions of one archive browser ----

export interface PrintJob {
  title: string;
  isGroup: boolean;
  messages: MessageOut[];
  omittedDeleted: number;
}

export interface ExportAllSettings {
  format: ExportFormat;
  fromDate: string;
  toDate: string;
}

export interface Exports {
  preparing: boolean;
  busyLabel: string | null;
  exportAllOpen: boolean;
  exportAllRunning: boolean;
  progress: { done: number; total: number } | null;
  settings: ExportAllSettings;
  setSettings(s: ExportAllSettings): void;
  openExportAll(): void;
  closeExportAll(): void;
  csv(): void;
  txt(): void;
  pdf(): void;
  print(): void;
  verified(): void;
  exportAll(conversations: ChatSummary[]): void;
  // The application menu's "print", "export-pdf", "export-csv" and "export-txt"; others do nothing.
  menu(id: string): void;
  // What to mount once in the archive browser (hidden print layout and the busy overlay).
  layout: ReactNode;
}

// The export state and actions of one archive browser for its open conversation.
// `thumbnail` is for tests (jsdom decodes no images).
export function useExports(
  c: ExportConversation,
  rules: PrintRules,
  thumbnail: (dataUrl: string) => Promise<string | null> = printThumbnail,
): Exports {
  const [preparing, setPreparing] = useState(false);
  const [pdfWriting, setPdfWriting] = useState(false);
  const [printing, setPrinting] = useState(false);
  const [attachmentsBusy, setAttachmentsBusy] = useState(false);
  const [version, setVersion] = useState(0);
  const [exportAllOpen, setExportAllOpen] = useState(false);
  const [exportAllRunning, setExportAllRunning] = useState(false);
  const [progress, setProgress] = useState<{ done: number; total: number } | null>(null);
  const [settings, setSettings] = useState<ExportAllSettings>({ format: "csv", fromDate: "", toDate: "" });
  const [job, setJob] = useState<PrintJob | null>(null);
  const assets = useRef<PrintAssets>({ thumbnails: new Map(), vcards: new Map() });
  const layoutRef = useRef<HTMLDivElement>(null);
  const layoutBehind = useRef(false);
  const flags = useRef({ pdf: false, print: false });
  const conv = useRef(c);
  conv.current = c;

  const prepare = useCallback(
    async (messages: MessageOut[]) => {
      if (await prepareAttachments(conv.current.udid, messages, assets.current, rules, setAttachmentsBusy, thumbnail)) {
        setVersion((v) => v + 1);
      }
    },
    [rules, thumbnail],
  );

  const pdf = useCallback(async () => {
    const cur = conv.current;
    if (flags.current.pdf || !cur.chat) return;
    // Held from the save dialog on, so a second request while it is open is ignored too.
    flags.current.pdf = true;
    const path = await saveDialog({ defaultPath: `${safeFileName(cur.title)}.pdf`, filters: [{ name: "PDF", extensions: ["pdf"] }] }).catch(
      () => null,
    );
    if (!path) {
      flags.current.pdf = false;
      return;
    }
    setPdfWriting(true);
    try {
      await prepare(cur.shown);
      await waitForLayout(layoutRef.current, layoutBehind);
      await invoke("export_pdf", { path });
      flags.current.pdf = false;
      setPdfWriting(false);
      await succeeded(savedPdfText(path), "Export complete");
    } catch (e) {
      flags.current.pdf = false;
      setPdfWriting(false);
      await failed("Export failed", e);
    }
  }, [prepare]);

  const print = useCallback(async () => {
    if (flags.current.print) return;
    flags.current.print = true;
    setPrinting(true);
    try {
      await prepare(conv.current.shown);
      await waitForLayout(layoutRef.current, layoutBehind);
      try {
        await invoke("print_page");
      } catch {
        window.print();
      }
    } finally {
      flags.current.print = false;
      setPrinting(false);
    }
  }, [prepare]);

  const exportAll = useCallback(
    async (conversations: ChatSummary[]) => {
      const folder = await openDialog({ directory: true, title: "Choose a folder to export into" });
      if (typeof folder !== "string" || folder === "") return;
      const { format, fromDate, toDate } = settings;
      const range = dateRangeOf(fromDate, toDate);
      const udid = conv.current.udid;
      setExportAllRunning(true);
      setProgress({ done: 0, total: conversations.length });
      const used = new Set<string>();
      let exported = 0;
      try {
        for (const [index, chat] of conversations.entries()) {
          const all = await invoke("list_messages", { udid, chatId: chat.id });
          const kept = all.filter((m) => !m.is_deleted && inRange(m, range));
          setProgress({ done: index + 1, total: conversations.length });
          if (progressWorthTelling(index + 1, conversations.length)) announce(exportProgressText(index + 1, conversations.length));
          if (kept.length === 0) continue;
          const title = rules.conversationTitle(chat);
          const name = uniqueName(title, used);
          if (format === "pdf") {
            const omitted = all.filter((m) => m.is_deleted && inRange(m, range)).length;
            assets.current = { thumbnails: new Map(), vcards: new Map() };
            setJob({ title, isGroup: chat.is_group, messages: kept, omittedDeleted: omitted });
            await frame();
            await frame();
            await prepare(kept);
            await waitForLayout(layoutRef.current, layoutBehind);
            await invoke("export_pdf", { path: `${folder}/${name}.pdf` });
          } else {
            const contents = format === "csv" ? csvTranscript(kept, conv.current.contacts) : textTranscript(kept, conv.current.contacts);
            await invoke("save_text_file", { path: `${folder}/${name}.${format}`, contents });
          }
          exported++;
        }
        setJob(null);
        setExportAllOpen(false);
        await succeeded(exportAllDoneText(exported, format), "Export complete");
      } catch (e) {
        await failed("Export failed", e);
      } finally {
        setJob(null);
        setExportAllRunning(false);
        setProgress(null);
      }
    },
    [settings, rules, prepare],
  );

  // A dialog of the shell that fails (outside the steps above) still ends in a message.
  const run = (p: Promise<void>) => void p.catch((e) => failed("Export failed", e)).catch(() => {});
  const actions = {
    csv: () => run(exportTranscript("csv", conv.current)),
    txt: () => run(exportTranscript("txt", conv.current)),
    pdf: () => run(pdf()),
    print: () => run(print()),
    verified: () => run(exportVerified(conv.current, setPreparing)),
  };

  // "export-pdf" and "print" count only while a conversation is selected.
  const menu = (id: string) => {
    const hasChat = conv.current.chat !== null;
    if (id === "export-csv") actions.csv();
    else if (id === "export-txt") actions.txt();
    else if (id === "export-pdf" && hasChat) actions.pdf();
    else if (id === "print" && hasChat) actions.print();
  };

  const busyLabel = exportAllRunning
    ? null
    : attachmentsBusy
      ? "Preparing attachments…"
      : pdfWriting
        ? "Writing PDF…"
        : printing
          ? "Opening the print dialog…"
          : null;

  const layoutProps = job
    ? { title: job.title, isGroup: job.isGroup, messages: job.messages, omitted: job.omittedDeleted, archivedLabel: c.archivedLabel }
    : c.chat
      ? { title: c.title, isGroup: c.chat.is_group, messages: c.shown, omitted: c.hiddenDeleted, archivedLabel: c.archivedLabel }
      : null;

  const layout = (
    <>
      {/* A child of the body, so the print stylesheet can hide everything else whole. */}
      {createPortal(
        <div ref={layoutRef} className="qv-print-root">
          {layoutProps && (
            <BackgroundPrintLayout {...layoutProps} assets={assets.current} rules={rules} version={version} behind={layoutBehind} />
          )}
        </div>,
        document.body,
      )}
      {busyLabel && <BusyOverlay message={busyLabel} />}
    </>
  );

  return {
    preparing,
    busyLabel,
    exportAllOpen,
    exportAllRunning,
    progress,
    settings,
    setSettings,
    openExportAll: () => setExportAllOpen(true),
    closeExportAll: () => setExportAllOpen(false),
    ...actions,
    exportAll: (conversations) => run(exportAll(conversations)),
    menu,
    layout,
  };
}

// ---- The Export menu and the Print button of the conversation header bar ----

export function ExportMenu(props: { exports: Exports }) {
  const x = props.exports;
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);

  usePopupMenu(open, () => setOpen(false), menuRef, button);
  // The button is disabled while a verified export is prepared.
  useFocusBackWhenDone(x.preparing, button);

  const item = (label: string, title: string, run: () => void, disabled = false) => (
    <button
      type="button"
      role="menuitem"
      tabIndex={-1}
      title={title}
      disabled={disabled}
      onClick={() => {
        setOpen(false);
        run();
      }}
    >
      {label}
    </button>
  );

  return (
    <span className="qv-export">
      <button
        ref={button}
        type="button"
        className="qv-button"
        disabled={x.preparing}
        title={x.preparing ? "Preparing verified export…" : "Save this conversation as a file"}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <StableWidthLabel labels={["Export ▾", "Preparing…"]} current={x.preparing ? "Preparing…" : "Export ▾"} />
      </button>
      {open && (
        <div
          ref={menuRef}
          className="qv-export-menu"
          role="menu"
          aria-label="Export conversation"
          onKeyDown={(e) => menuKeyDown(e, () => setOpen(false), button.current)}
        >
          {item("PDF…", "Choose where to save a PDF of this conversation", x.pdf)}
          {item("CSV…", "Spreadsheet file: opens in Excel or Numbers", x.csv)}
          {item("Plain text…", "Readable transcript file", x.txt)}
          <div role="separator" className="qv-export-separator" />
          {item(
            "Verified export (.zip)…",
            "Tamper-evident, independently verifiable .zip (transcript + file hashes + trusted timestamp + certificate): for legal or records use",
            x.verified,
            x.preparing,
          )}
        </div>
      )}
      <button type="button" className="qv-button" title="Print this conversation (or save it as a PDF)" onClick={x.print}>
        Print
      </button>
    </span>
  );
}

// ---- The dialog of the export of every conversation ----

export function ExportAllDialog(props: { exports: Exports; conversations: ChatSummary[] }) {
  if (!props.exports.exportAllOpen) return null;
  return <ExportAllPanel {...props} />;
}

// A modal like every dialog: it holds the focus and Escape or the backdrop closes it, except
// while an export runs. When the export ends with the dialog still open (a failure), the focus
// goes back to the button that started it; when it closes, to the button that opened it.
function ExportAllPanel(props: { exports: Exports; conversations: ChatSummary[] }) {
  const x = props.exports;
  const start = useRef<HTMLButtonElement>(null);
  useFocusBackWhenDone(x.exportAllRunning, start);
  const s = x.settings;
  const set = (patch: Partial<ExportAllSettings>) => x.setSettings({ ...s, ...patch });
  const close = () => !x.exportAllRunning && x.closeExportAll();
  const formats: { value: ExportFormat; label: string }[] = [
    { value: "csv", label: "CSV" },
    { value: "txt", label: "Plain text" },
    { value: "pdf", label: "PDF" },
  ];
  return (
    <Modal
      label="Export all conversations"
      className="qv-export-all"
      backdropClassName="qv-backdrop-half"
      onCancel={close}
      onBackdropClick={close}
    >
      <h2>Export all conversations</h2>
      <p>{exportAllIntro(props.conversations.length)}</p>
      <fieldset>
        <legend>Format</legend>
        {formats.map((f) => (
          <label key={f.value}>
            <input
              type="radio"
              name="qv-export-all-format"
              checked={s.format === f.value}
              disabled={x.exportAllRunning}
              onChange={() => set({ format: f.value })}
            />
            {f.label}
          </label>
        ))}
      </fieldset>
      {s.format === "pdf" && (
        <p className="qv-export-note">
          PDFs render each conversation (with photos and attachments), so this is much slower than CSV or text. A large
          backup can take a while. Keep the app open until it finishes.
        </p>
      )}
      <fieldset>
        <legend>Date range (optional)</legend>
        <DateRangeFields
          className="qv-export-dates"
          from={s.fromDate}
          to={s.toDate}
          onFrom={(fromDate) => set({ fromDate })}
          onTo={(toDate) => set({ toDate })}
        />
        <p className="qv-export-note">Leave blank to export everything. Messages deleted on the iPhone are not included.</p>
      </fieldset>
      <div className="qv-export-all-foot">
        {x.exportAllRunning && x.progress && (
          <span className="qv-export-progress">{exportProgressText(x.progress.done, x.progress.total)}</span>
        )}
        <button type="button" className="qv-button" disabled={x.exportAllRunning} onClick={x.closeExportAll}>
          Cancel
        </button>
        <button
          ref={start}
          type="button"
          className="qv-button qvl-cta"
          disabled={x.exportAllRunning || props.conversations.length === 0}
          onClick={() => x.exportAll(props.conversations)}
        >
          <StableWidthLabel labels={["Choose folder…", "Exporting…"]} current={x.exportAllRunning ? "Exporting…" : "Choose folder…"} />
        </button>
      </div>
    </Modal>
  );
}
