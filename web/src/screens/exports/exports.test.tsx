// The export actions against a stand-in for the shell's message handler (the lowest transport):
// what is written, with which dialog texts, and what a failure leaves behind.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeAll, expect, test } from "vitest";
import type { MessageOut } from "../../bridge/records";
import { chatOf, dropFocus, messageOf, recordAnnouncements, stubShell, type SentMessage } from "../../testSupport";
import { ExportAllDialog } from "./ExportAllDialog";
import { ExportMenu } from "./ExportMenu";
import type { PrintRules } from "./printAssets";
import { exportTranscript, type ExportConversation } from "./transcripts";
import { useExports } from "./useExports";
import { exportVerified } from "./verified";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
declare const process: { env: Record<string, string | undefined> };
process.env.TZ = "UTC";

// jsdom lays nothing out; every element counts as displayed (the focus trap looks for those).
beforeAll(() => {
  Element.prototype.getClientRects = () => [{}] as unknown as DOMRectList;
});

const shell = stubShell;
type Sent = SentMessage;
afterEach(() => {
  delete window.webkit;
  document.body.innerHTML = "";
});

const chat = (id: number, name: string) => chatOf(id, name);
const m = (id: number, p: Partial<MessageOut>) =>
  messageOf(id, { text: `text ${id}`, date_ms: Date.UTC(2024, 2, 1, 12), sender: "+1555", ...p });
const reaction = { kind: "liked" as const, emoji: null, is_removal: false, target_message_guid: "g1" };

const conv = (p: Partial<ExportConversation> = {}): ExportConversation => ({
  udid: "u1",
  chat: chat(1, 'Mom/Dad: "Home"'),
  title: 'Mom/Dad: "Home"',
  shown: [m(1, {}), m(2, { reaction }), m(3, {}), m(4, { reaction }), m(5, { is_from_me: true })],
  hiddenDeleted: 2,
  contacts: {},
  archivedLabel: null,
  ...p,
});

// Short acts one after another, so React draws what a running export set meanwhile (the print
// layout it waits for), until the condition holds.
async function settleUntil(done: () => boolean) {
  for (let i = 0; i < 300 && !done(); i++) await act(async () => new Promise((r) => setTimeout(r, 10)));
}

const dialogs = (sent: Sent[]) => sent.filter((s) => s.cmd === "plugin:dialog|message").map((s) => [s.args.title, s.args.message, s.args.kind]);

test("CSV and plain text: default names, the written contents, the closing message", async () => {
  const sent = shell((s) => (s.cmd === "plugin:dialog|save" ? `/out/${s.args.defaultPath}` : null));
  await exportTranscript("csv", conv());
  await exportTranscript("txt", conv());
  const saves = sent.filter((s) => s.cmd === "plugin:dialog|save").map((s) => s.args);
  expect(saves).toEqual([
    { defaultPath: "Mom-Dad- -Home-.csv", filters: [{ name: "CSV", extensions: ["csv"] }] },
    { defaultPath: "Mom-Dad- -Home-.txt", filters: [{ name: "Plain text", extensions: ["txt"] }] },
  ]);
  const written = sent.filter((s) => s.cmd === "save_text_file").map((s) => s.args);
  expect(written[0].path).toBe("/out/Mom-Dad- -Home-.csv");
  expect((written[0].contents as string).split("\r\n")).toHaveLength(4);
  expect(written[1].contents as string).toMatch(/: text 5\n\[2 messages deleted on device omitted from this export\]\n$/);
  expect(dialogs(sent)).toEqual([
    ["Export complete", "Saved 3 messages to Mom-Dad- -Home-.csv.", null],
    ["Export complete", "Saved 3 messages to Mom-Dad- -Home-.txt.", null],
  ]);
});

test("a title of 200 Japanese characters: every save dialog proposes a name of at most 255 bytes with its ending", async () => {
  const title = "長".repeat(200);
  const long = conv({ chat: chat(1, title), title });
  const sent = shell(() => null);
  await exportTranscript("csv", long);
  await exportTranscript("txt", long);
  await exportVerified(long, () => {});
  let exports: ReturnType<typeof useExports> | null = null;
  function Host() {
    exports = useExports(long, rules);
    return <>{exports.layout}</>;
  }
  const root = createRoot(document.body.appendChild(document.createElement("div")));
  await act(async () => root.render(<Host />));
  await act(async () => exports!.pdf());
  await act(async () => root.unmount());
  const proposed = sent.filter((s) => s.cmd === "plugin:dialog|save").map((s) => s.args.defaultPath as string);
  expect(proposed).toEqual([
    `${"長".repeat(83)}.csv`,
    `${"長".repeat(83)}.txt`,
    `${"長".repeat(77)} - Verified Export.zip`,
    `${"長".repeat(83)}.pdf`,
  ]);
  for (const name of proposed) expect(new Blob([name]).size).toBeLessThanOrEqual(255);
});

test("a cancelled dialog, no selection, and a failed write", async () => {
  let sent = shell(() => null);
  await exportTranscript("csv", conv());
  await exportTranscript("csv", conv({ chat: null }));
  expect(sent.map((s) => s.cmd)).toEqual(["plugin:dialog|save"]);
  sent = shell((s) => {
    if (s.cmd === "plugin:dialog|save") return "/ro/x.csv";
    if (s.cmd === "save_text_file") throw new Error("Permission denied");
    return null;
  });
  await exportTranscript("csv", conv());
  expect(dialogs(sent)).toEqual([["Export failed", "Permission denied", "error"]]);
});

test("verified export: arguments, the three paragraphs, preparing on and off", async () => {
  const preparing: boolean[] = [];
  const sent = shell((s) => {
    if (s.cmd === "plugin:dialog|save") return "/out/v.zip";
    if (s.cmd === "create_verified_export") {
      return { path: "/out/v.zip", message_count: 1234, conversation_count: 1, manifest_sha256: "abc", timestamped: false };
    }
    return null;
  });
  await exportVerified(conv(), (on) => preparing.push(on));
  expect(sent.find((s) => s.cmd === "plugin:dialog|save")!.args.defaultPath).toBe("Mom-Dad- -Home- - Verified Export.zip");
  expect(sent.find((s) => s.cmd === "create_verified_export")!.args).toEqual({
    id: "u1",
    chatId: 1,
    label: 'Mom/Dad: "Home"',
    dest: "/out/v.zip",
  });
  expect(dialogs(sent)).toEqual([
    [
      "Verified export complete",
      "Saved a verifiable export of 1,234 messages.\n\nNo trusted timestamp was added (you appear to be offline). Integrity is still fully verifiable; only the time is unattested.\n\nManifest SHA-256:\nabc",
      null,
    ],
  ]);
  expect(preparing).toEqual([true, false]);
});

const rules: PrintRules = {
  conversationTitle: (c) => c.display_name ?? "Unknown",
  handleLabel: (h) => h,
  shortDateLabel: () => "Mar 1, 2024",
  isImage: (a) => (a.mime_type ?? "").startsWith("image/"),
  isVcard: () => false,
  attachmentLine: (a) => `📎 File: ${a.filename}`,
  contactFile: async () => null,
};

test("export of every conversation: unique names, deleted and out-of-range messages left out, the dialog", async () => {
  const chats = [chat(1, "Ann"), chat(2, "Ann"), chat(3, "Bob"), chat(4, "Ann")];
  const byChat: Record<number, MessageOut[]> = {
    1: [m(1, {}), m(2, { is_deleted: true })],
    2: [m(3, {})],
    3: [m(4, { date_ms: Date.UTC(2023, 0, 1) })],
    4: [m(5, { is_deleted: true })],
  };
  const sent = shell((s) => {
    if (s.cmd === "plugin:dialog|open") return "/out";
    if (s.cmd === "list_messages") return byChat[s.args.chatId as number];
    return null;
  });
  let exports: ReturnType<typeof useExports> | null = null;
  function Host() {
    exports = useExports(conv(), rules);
    return (
      <>
        <ExportMenu exports={exports} />
        <ExportAllDialog exports={exports} conversations={chats} />
        {exports.layout}
      </>
    );
  }
  const host = document.body.appendChild(document.createElement("div"));
  const root = createRoot(host);
  await act(async () => root.render(<Host />));
  await act(async () => exports!.openExportAll());
  expect(host.querySelector('[role="dialog"]')!.textContent).toContain(
    "Saves one file per conversation into a folder you choose. 4 conversations in this backup.",
  );
  await act(async () => exports!.setSettings({ format: "txt", fromDate: "2024-01-01", toDate: "" }));
  const start = [...host.querySelectorAll("button")].find((b) => b.textContent?.includes("Choose folder…"))!;
  await act(async () => start.click());
  await act(async () => new Promise((r) => setTimeout(r, 0)));
  expect(sent.find((s) => s.cmd === "plugin:dialog|open")!.args).toEqual({
    directory: true,
    multiple: false,
    filters: [],
    title: "Choose a folder to export into",
  });
  const written = sent.filter((s) => s.cmd === "save_text_file").map((s) => s.args.path);
  expect(written).toEqual(["/out/Ann.txt", "/out/Ann (2).txt"]);
  expect(sent.filter((s) => s.cmd === "save_text_file")[0].args.contents).not.toContain("omitted");
  expect(dialogs(sent)).toEqual([["Export complete", "Exported 2 conversations to a folder of text files.", null]]);
  expect(host.querySelector('[role="dialog"]')).toBeNull();

  // The Export menu: its items in order, and the print layout's header for the open conversation.
  const menuButton = host.querySelector<HTMLButtonElement>('button[aria-haspopup="menu"]')!;
  await act(async () => menuButton.click());
  expect([...host.querySelectorAll('[role="menuitem"]')].map((i) => i.textContent)).toEqual([
    "PDF…",
    "CSV…",
    "Plain text…",
    "Verified export (.zip)…",
  ]);
  expect(document.activeElement?.textContent).toBe("PDF…");
  expect(document.querySelector(".qv-print-meta")!.textContent).toBe(
    "3 messages · Mar 1, 2024 – Mar 1, 2024 · 2 messages deleted on device omitted",
  );
  await act(async () => root.unmount());
});

test("export of every conversation: a failure keeps the dialog open, says so, and gives the focus back to its start button", async () => {
  let fail: (e: Error) => void = () => {};
  const sent = shell((s) => {
    if (s.cmd === "plugin:dialog|open") return "/out";
    if (s.cmd === "list_messages") return new Promise((_, reject) => (fail = reject));
    return null;
  });
  let exports: ReturnType<typeof useExports> | null = null;
  function Host() {
    exports = useExports(conv(), rules);
    return <ExportAllDialog exports={exports} conversations={[chat(1, "Ann")]} />;
  }
  const host = document.body.appendChild(document.createElement("div"));
  const root = createRoot(host);
  await act(async () => root.render(<Host />));
  await act(async () => exports!.openExportAll());
  const start = [...host.querySelectorAll("button")].find((b) => b.textContent?.includes("Choose folder…"))!;
  start.focus();
  const said = await announced(async () => {
    await act(async () => start.click());
    await settleUntil(() => exports!.exportAllRunning);
    dropFocus();
    await act(async () => fail(new Error("__boom__")));
    await settleUntil(() => !exports!.exportAllRunning && dialogs(sent).length > 0);
  });
  expect(dialogs(sent)).toEqual([["Export failed", "__boom__", "error"]]);
  expect(said).toEqual(["Export failed: __boom__"]);
  expect(host.querySelector('[role="dialog"]')).not.toBeNull();
  // The focus is back on the button that started the export.
  expect(document.activeElement).toBe(start);
  await act(async () => root.unmount());
});

test("PDF and print: thumbnails of the first 500 images, the layout drawn before the backend prints", async () => {
  const img = (i: number) => ({ filename: `IMG_${i}.jpg`, mime_type: "image/jpeg", path: `/b/${i}.jpg`, total_bytes: 10 });
  const video = (filename: string, mime_type: string) => ({ filename, mime_type, path: `/b/${filename}`, total_bytes: 10 });
  const shown = [
    m(1, { attachments: Array.from({ length: 501 }, (_, i) => img(i)) }),
    m(2, { attachments: [img(900)] }),
    m(3, { attachments: [video("IMG_7.MOV", "video/quicktime"), video("IMG_7.3gp", "video/3gpp"), video("clip.3gp", "video/3gpp")] }),
  ];
  let layoutAtPdf = "";
  const sent = shell((s) => {
    if (s.cmd === "plugin:dialog|save") return "/out/Ann.pdf";
    if (s.cmd === "read_attachment") return s.args.path === "/b/3.jpg" ? "data:text/plain;base64,eA==" : "data:image/jpeg;base64,AA==";
    if (s.cmd === "export_pdf") layoutAtPdf = document.querySelector(".qv-print-layout")!.innerHTML;
    if (s.cmd === "print_page") throw new Error("no printer");
    return null;
  });
  let printed = 0;
  window.print = () => void printed++;
  let exports: ReturnType<typeof useExports> | null = null;
  function Host() {
    exports = useExports(conv({ shown, hiddenDeleted: 0 }), rules, async (url) => `thumb:${url.length}`);
    return <>{exports.layout}</>;
  }
  const host = document.body.appendChild(document.createElement("div"));
  const root = createRoot(host);
  await act(async () => root.render(<Host />));
  await act(async () => {
    exports!.pdf();
    exports!.pdf();
  });
  await settleUntil(() => dialogs(sent).length > 0);
  const reads = sent.filter((s) => s.cmd === "read_attachment").map((s) => s.args.path);
  expect(reads).toHaveLength(500);
  expect(reads.slice(-1)).toEqual(["/b/499.jpg"]);
  expect(sent.filter((s) => s.cmd === "export_pdf").map((s) => s.args)).toEqual([{ path: "/out/Ann.pdf" }]);
  // Past the first 500 images, and where the data is no image, an attachment line.
  expect(layoutAtPdf.match(/<img /g)).toHaveLength(499);
  expect(layoutAtPdf).toContain("📎 File: IMG_3.jpg");
  expect(layoutAtPdf).toContain("📎 File: IMG_500.jpg");
  expect(layoutAtPdf).toContain("📎 File: IMG_900.jpg");
  // The 3GPP copy beside a video is not drawn; a 3GPP clip of its own is.
  expect(layoutAtPdf).toContain("📎 File: IMG_7.MOV");
  expect(layoutAtPdf).not.toContain("IMG_7.3gp");
  expect(layoutAtPdf).toContain("📎 File: clip.3gp");
  expect(dialogs(sent)).toEqual([["Export complete", "Saved Ann.pdf.", null]]);

  // Printing reuses the thumbnails; a failed print_page falls back to the page's own print.
  await act(async () => exports!.print());
  await settleUntil(() => printed > 0);
  expect(sent.filter((s) => s.cmd === "read_attachment")).toHaveLength(500);
  expect(printed).toBe(1);
  await act(async () => root.unmount());
});

test("export of every conversation as PDF finishes when the window draws no frames", async () => {
  const raf = window.requestAnimationFrame;
  window.requestAnimationFrame = () => 0;
  const photo = { filename: "a.jpg", mime_type: "image/jpeg", path: "/b/a.jpg", total_bytes: 1 };
  const sent = shell((s) => {
    if (s.cmd === "plugin:dialog|open") return "/out";
    if (s.cmd === "list_messages") return [m(1, { attachments: [photo] }), m(2, { is_deleted: true })];
    if (s.cmd === "read_attachment") return "data:image/jpeg;base64,AA==";
    return null;
  });
  const pdfHeaders: string[] = [];
  sent.push = function (this: Sent[], ...items: Sent[]) {
    for (const it of items) if (it.cmd === "export_pdf") pdfHeaders.push(document.querySelector(".qv-print-header")!.textContent!);
    return Array.prototype.push.apply(this, items);
  };
  let exports: ReturnType<typeof useExports> | null = null;
  function Host() {
    exports = useExports(conv({ chat: null }), rules, async () => "thumb");
    return <>{exports.layout}</>;
  }
  const host = document.body.appendChild(document.createElement("div"));
  const root = createRoot(host);
  try {
    await act(async () => root.render(<Host />));
    await act(async () => exports!.setSettings({ format: "pdf", fromDate: "", toDate: "" }));
    await act(async () => exports!.exportAll([chat(1, "Ann"), chat(2, "Bob")]));
    await settleUntil(() => dialogs(sent).length > 0);
    expect(dialogs(sent)[0][0]).toBe("Export complete");
    expect(sent.filter((s) => s.cmd === "export_pdf").map((s) => s.args.path)).toEqual(["/out/Ann.pdf", "/out/Bob.pdf"]);
    expect(pdfHeaders).toEqual([
      "Ann1 message · Mar 1, 2024 – Mar 1, 2024 · 1 message deleted on device omitted",
      "Bob1 message · Mar 1, 2024 – Mar 1, 2024 · 1 message deleted on device omitted",
    ]);
    // The thumbnails are made again for each conversation.
    expect(sent.filter((s) => s.cmd === "read_attachment")).toHaveLength(2);
    expect(dialogs(sent)).toEqual([["Export complete", "Exported 2 conversations to a folder of PDF files.", null]]);
    expect(document.querySelector(".qv-print-layout")).toBeNull();
  } finally {
    window.requestAnimationFrame = raf;
    await act(async () => root.unmount());
  }
});

test("the Export menu is one tab stop and closes on Escape, Tab, a click outside and every action, its button keeping the focus", async () => {
  const sent = shell(() => null);
  let exports: ReturnType<typeof useExports> | null = null;
  function Host() {
    exports = useExports(conv(), rules);
    return <ExportMenu exports={exports} />;
  }
  const host = document.body.appendChild(document.createElement("div"));
  const root = createRoot(host);
  await act(async () => root.render(<Host />));
  const button = host.querySelector<HTMLButtonElement>('button[aria-haspopup="menu"]')!;
  const menu = () => host.querySelector('[role="menu"]');
  await act(async () => button.click());
  await act(async () => {
    document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
  });
  expect(menu()).toBeNull();
  expect(document.activeElement).toBe(button);
  await act(async () => button.click());
  await act(async () => document.body.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })));
  expect(menu()).toBeNull();

  // One tab stop: no item is in the tab order, and Tab closes the menu from its button, letting
  // the browser move on from there.
  await act(async () => button.click());
  expect([...menu()!.querySelectorAll<HTMLElement>('[role="menuitem"]')].map((i) => i.tabIndex)).toEqual([-1, -1, -1, -1]);
  const tab = new KeyboardEvent("keydown", { key: "Tab", bubbles: true, cancelable: true });
  await act(async () => {
    document.activeElement!.dispatchEvent(tab);
  });
  expect(menu()).toBeNull();
  expect(tab.defaultPrevented).toBe(false);
  expect(document.activeElement).toBe(button);

  // An item chosen: the menu closes and its button has the focus again.
  await act(async () => button.click());
  const item = host.querySelector<HTMLButtonElement>('[title="Readable transcript file"]')!;
  item.focus();
  await act(async () => item.click());
  expect(menu()).toBeNull();
  expect(document.activeElement).toBe(button);
  expect(sent.map((s) => s.cmd)).toEqual(["plugin:dialog|save"]);
  await act(async () => root.unmount());
});

// Everything the status regions said while `run` ran.
async function announced(run: () => Promise<void>): Promise<string[]> {
  const { said, stop } = recordAnnouncements();
  try {
    await run();
  } finally {
    stop();
  }
  return said;
}

test("the export-all dialog is a modal: the focus inside, Escape and the backdrop close it except while an export runs", async () => {
  let release: (v: MessageOut[]) => void = () => {};
  shell((s) => {
    if (s.cmd === "plugin:dialog|open") return "/out";
    if (s.cmd === "list_messages") return new Promise<MessageOut[]>((r) => (release = r));
    return null;
  });
  let exports: ReturnType<typeof useExports> | null = null;
  function Host() {
    exports = useExports(conv(), rules);
    return (
      <>
        <button type="button" onClick={() => exports!.openExportAll()}>
          Export all conversations…
        </button>
        <ExportAllDialog exports={exports} conversations={[chat(1, "Ann")]} />
      </>
    );
  }
  const host = document.body.appendChild(document.createElement("div"));
  const root = createRoot(host);
  await act(async () => root.render(<Host />));
  const opener = host.querySelector("button")!;
  const dialog = () => host.querySelector('[role="dialog"][aria-label="Export all conversations"]');
  const escape = () => document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
  const backdrop = () => dialog()!.parentElement!.dispatchEvent(new MouseEvent("click", { bubbles: true }));

  // The focus moves to the chosen format and comes back to the opener on Escape.
  opener.focus();
  await act(async () => opener.click());
  expect(document.activeElement).toBe(dialog()!.querySelector('input[type="radio"]:checked'));
  await act(async () => escape());
  expect(dialog()).toBeNull();
  expect(document.activeElement).toBe(opener);
  await act(async () => opener.click());
  await act(async () => backdrop());
  expect(dialog()).toBeNull();

  await act(async () => opener.click());
  const start = [...host.querySelectorAll("button")].find((b) => b.textContent?.includes("Choose folder…"))!;
  const said = await announced(async () => {
    await act(async () => start.click());
    await settleUntil(() => exports!.exportAllRunning);
    dropFocus();
    await act(async () => escape());
    await act(async () => backdrop());
    expect(dialog()).not.toBeNull();
    await act(async () => release([m(1, {})]));
    await settleUntil(() => dialog() === null);
  });
  expect(dialog()).toBeNull();
  expect(document.activeElement).toBe(opener);
  expect(said).toEqual(["Exporting 1 of 1…", "Exported 1 conversation to a folder of CSV files."]);
  await act(async () => root.unmount());
});

test("a long conversation's layout is drawn step by step, and printing waits until every message is in it", async () => {
  const shown = Array.from({ length: 2100 }, (_, i) => m(i + 1, {}));
  let blocksAtPrint = -1;
  const sent = shell((s) => {
    if (s.cmd === "print_page") blocksAtPrint = document.querySelectorAll(".qv-print-msg").length;
    return null;
  });
  let exports: ReturnType<typeof useExports> | null = null;
  function Host() {
    exports = useExports(conv({ shown, hiddenDeleted: 0 }), rules);
    return <>{exports.layout}</>;
  }
  const root = createRoot(document.body.appendChild(document.createElement("div")));
  await act(async () => root.render(<Host />));
  // Not all at once: the conversation on screen is drawn first.
  expect(document.querySelectorAll(".qv-print-msg").length).toBeLessThan(shown.length);
  expect(document.querySelector(".qv-print-meta")!.textContent).toMatch(/^2,100 messages/);
  await act(async () => exports!.print());
  await settleUntil(() => sent.some((s) => s.cmd === "print_page"));
  expect(blocksAtPrint).toBe(shown.length);
  await act(async () => root.unmount());
}, 30000);
