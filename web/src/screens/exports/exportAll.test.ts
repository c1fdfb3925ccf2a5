// The one export-all loop against a stand-in for the shell's message handler: which files are
// written, what is read out, and where a failure stops it.
import { afterEach, describe, expect, test } from "vitest";
import type { MessageOut } from "../../bridge/records";
import { chatOf, messageOf, recordAnnouncements, stubShell, type SentMessage } from "../../testSupport";
import { exportAllInto, type ExportAllEntry, type ExportAllRun } from "./exportAll";

afterEach(() => {
  delete window.webkit;
});

const live = (id: number) => messageOf(id, { text: `live ${id}`, date_ms: Date.UTC(2024, 2, id) });
const gone = (id: number) => messageOf(id, { text: `gone ${id}`, date_ms: Date.UTC(2024, 2, id), is_deleted: true });
const entry = (id: number, title: string): ExportAllEntry => ({ udid: "u1", chat: chatOf(id, title), title, contacts: {} });

// Conversation 1 has two live messages, 2 only a deleted one, 3 one live message of March 9.
const stock: Record<number, MessageOut[]> = { 1: [live(1), live(2)], 2: [gone(3)], 3: [live(9)] };
const entries = [entry(1, "Ann"), entry(2, "Ann"), entry(3, "Bob")];

async function run(p: Partial<ExportAllRun>, fail: (m: SentMessage) => boolean = () => false) {
  const sent = stubShell((m) => {
    if (fail(m)) throw new Error("__boom__");
    if (m.cmd === "list_messages") return stock[m.args.chatId as number];
    return null;
  });
  const steps: number[] = [];
  let finished = 0;
  const { said, stop } = recordAnnouncements();
  await exportAllInto({
    folder: "/out",
    format: "txt",
    entries,
    keepEmpty: false,
    onProgress: (done) => steps.push(done),
    doneText: (n) => `done ${n}`,
    onFinished: () => finished++,
    ...p,
  } as ExportAllRun);
  stop();
  const files = sent.filter((s) => s.cmd === "save_text_file").map((s) => s.args.path);
  const dialogs = sent.filter((s) => s.cmd === "plugin:dialog|message").map((s) => [s.args.title, s.args.message]);
  return { files, dialogs, said, steps, finished };
}

describe("exportAllInto", () => {
  test.each([
    {
      name: "a conversation with nothing left is passed over and not counted",
      p: {},
      files: ["/out/Ann.txt", "/out/Bob.txt"],
      done: "done 2",
    },
    {
      name: "a group's export writes every conversation, an empty one too, names kept apart",
      p: { keepEmpty: true },
      files: ["/out/Ann.txt", "/out/Ann (2).txt", "/out/Bob.txt"],
      done: "done 3",
    },
    {
      name: "a date range leaves the messages outside it out",
      p: { range: { from: Date.UTC(2024, 2, 5), to: null } },
      files: ["/out/Bob.txt"],
      done: "done 1",
    },
    {
      name: "CSV files take the format's ending",
      p: { format: "csv" as const },
      files: ["/out/Ann.csv", "/out/Bob.csv"],
      done: "done 2",
    },
  ])("$name", async ({ p, files, done }) => {
    const r = await run(p);
    expect(r.files).toEqual(files);
    expect(r.steps).toEqual([1, 2, 3]);
    expect(r.finished).toBe(1);
    expect(r.dialogs).toEqual([["Export complete", done]]);
    expect(r.said).toEqual(["Exporting 1 of 3…", "Exporting 2 of 3…", "Exporting 3 of 3…", done]);
  });

  test.each([
    {
      name: "a failed read stops before its step is told",
      fail: (m: SentMessage) => m.cmd === "list_messages" && m.args.chatId === 3,
      files: ["/out/Ann.txt"],
      steps: [1, 2],
    },
    {
      name: "a failed write stops the files after it",
      fail: (m: SentMessage) => m.cmd === "save_text_file",
      files: ["/out/Ann.txt"],
      steps: [1],
    },
  ])("$name: one failure dialog, no closing message", async ({ fail, files, steps }) => {
    const r = await run({}, fail);
    expect(r.files).toEqual(files);
    expect(r.steps).toEqual(steps);
    expect(r.finished).toBe(0);
    expect(r.dialogs).toEqual([["Export failed", "__boom__"]]);
    expect(r.said.at(-1)).toBe("Export failed: __boom__");
  });

  test("titles of 200 Japanese characters give every conversation its file, each name within 255 bytes", async () => {
    const long = "長".repeat(200);
    const r = await run({ format: "csv", entries: [entry(1, long), entry(3, long)] });
    expect(r.dialogs).toEqual([["Export complete", "done 2"]]);
    expect(r.files).toEqual([`/out/${"長".repeat(83)}.csv`, `/out/${"長".repeat(82)} (2).csv`]);
    for (const path of r.files) expect(new Blob([(path as string).slice("/out/".length)]).size).toBeLessThanOrEqual(255);
  });

  test("PDF files go through the print layout's writer with the deleted messages counted", async () => {
    const drawn: [string, number, number, string][] = [];
    const r = await run({
      format: "pdf",
      keepEmpty: true,
      writePdf: async (e, kept, omitted, path) => void drawn.push([e.title, kept.length, omitted, path]),
    });
    expect(drawn).toEqual([
      ["Ann", 2, 0, "/out/Ann.pdf"],
      ["Ann", 0, 1, "/out/Ann (2).pdf"],
      ["Bob", 1, 0, "/out/Bob.pdf"],
    ]);
    expect(r.files).toEqual([]);
    expect(r.dialogs).toEqual([["Export complete", "done 3"]]);
  });
});
