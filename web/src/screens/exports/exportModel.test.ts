// The exports' pure functions: byte-exact CSV and plain-text transcripts (fixed time zone and
// locale), the formula guard, safe and unique file names, date ranges and dialog texts.
import fc from "fast-check";
import { describe, expect, test } from "vitest";
import type { MessageOut } from "../../bridge/records";
import { attachmentOf, messageOf } from "../../testSupport";
import {
  csvTranscript,
  dateRangeOf,
  exportAllDoneText,
  exportProgressText,
  inRange,
  omittedNote,
  printMetaLine,
  progressWorthTelling,
  proposedFileName,
  safeFileName,
  savedText,
  senderLabel,
  textTranscript,
  thumbnailSize,
  uniqueName,
  verifiedExportParagraphs,
} from "./exportModel";

// Node reads TZ again when it changes; the page itself has no `process`.
declare const process: { env: Record<string, string | undefined> };
process.env.TZ = "America/New_York";
const LOCALE = "en-US";

let nextId = 1;
const msg = (p: Partial<MessageOut>) => messageOf(nextId++, p);
const file = attachmentOf;
const reaction = { kind: "loved" as const, emoji: null, is_removal: false, target_message_guid: "g1" };

const contacts = { "+1 555 123 4567": { id: 1, display_name: "Ann" } };
// 2024-03-04 15:07 in New York.
const AT = Date.UTC(2024, 2, 4, 20, 7);

const conversation = [
  msg({ text: 'He said "hi"', sender: "+1 555 123 4567", date_ms: AT, attachments: [file({ filename: "~/Library/SMS/photo.jpg" })] }),
  msg({ text: "ok", is_from_me: true, date_ms: AT + 60_000, reaction }),
  msg({ text: "\uFFFC  line one\nline two ", is_from_me: true, date_ms: AT + 120_000 }),
  msg({ text: null, sender: "=cmd", attachments: [file({ mime_type: "image/png" }), file({})] }),
  msg({ text: "ha", reaction }),
];

describe("transcripts", () => {
  test("CSV, byte for byte", () => {
    expect(csvTranscript(conversation, contacts, LOCALE)).toBe(
      [
        '"Date","From","Text","Attachments"',
        '"Mon, Mar 4, 2024, 3:07 PM","Ann (+1 555 123 4567)","He said ""hi""","photo.jpg"',
        '"Mon, Mar 4, 2024, 3:09 PM","Me","line one\nline two",""',
        `"","'=cmd","","image/png; attachment"`,
      ].join("\r\n"),
    );
  });

  test("plain text, byte for byte", () => {
    expect(textTranscript(conversation, contacts, LOCALE)).toBe(
      "Mon, Mar 4, 2024, 3:07 PM Ann (+1 555 123 4567): He said \"hi\"\n  Attachments: photo.jpg\n\n" +
        "Mon, Mar 4, 2024, 3:09 PM Me: line one\nline two\n\n" +
        " =cmd: \n  Attachments: image/png, attachment",
    );
    expect(textTranscript([], contacts, LOCALE)).toBe("");
    expect(omittedNote(2)).toBe("\n[2 messages deleted on device omitted from this export]\n");
    expect(omittedNote(1)).toBe("\n[1 message deleted on device omitted from this export]\n");
    expect(omittedNote(0)).toBe("");
  });

  // Text is trimmed first, so a leading TAB or CR reaches the guard only in attachment names.
  test.each([
    ["=SUM(A1)", "'=SUM(A1)", "'=SUM(A1)"],
    ["+1 call me", "'+1 call me", "'+1 call me"],
    ["-5", "'-5", "'-5"],
    ["@home", "'@home", "'@home"],
    ["\tx", "x", "'\tx"],
    ["\rx", "x", "'\rx"],
    ["a=b", "a=b", "a=b"],
  ])("formula guard on %j", (input, text, names) => {
    const row = csvTranscript([msg({ text: input, attachments: [file({ filename: input })] })], {}, LOCALE).split("\r\n")[1];
    expect(row).toBe(`"","Unknown","${text}","${names}"`);
  });

  test("sender labels: Me, Unknown, contact with handle, bare handle; the From guard only for = and @", () => {
    expect(senderLabel({ is_from_me: true, sender: "x" }, contacts)).toBe("Me");
    expect(senderLabel({ is_from_me: false, sender: null }, contacts)).toBe("Unknown");
    expect(senderLabel({ is_from_me: false, sender: "+1 555 123 4567" }, contacts)).toBe("Ann (+1 555 123 4567)");
    expect(senderLabel({ is_from_me: false, sender: "+44 20" }, contacts)).toBe("+44 20");
    const from = (sender: string) => csvTranscript([msg({ sender })], {}, LOCALE).split("\r\n")[1].split(",")[1];
    expect([from("+15551234567"), from("-x"), from("@x"), from("=x")]).toEqual(['"+15551234567"', '"-x"', `"'@x"`, `"'=x"`]);
  });

  test("property: the CSV re-parses to its fields, one row per message that is not a reaction", () => {
    const text = fc.option(fc.string({ unit: "grapheme", maxLength: 30 }), { nil: null });
    const message = fc.record({
      text,
      is_from_me: fc.boolean(),
      sender: fc.option(fc.string({ maxLength: 12 }), { nil: null }),
      date_ms: fc.option(fc.integer({ min: 0, max: 4_000_000_000_000 }), { nil: null }),
      reacts: fc.boolean(),
      names: fc.array(fc.option(fc.string({ maxLength: 10 }), { nil: null }), { maxLength: 3 }),
    });
    fc.assert(
      fc.property(fc.array(message, { maxLength: 8 }), (specs) => {
        const list = specs.map((s) =>
          msg({ ...s, reaction: s.reacts ? reaction : null, attachments: s.names.map((n) => file({ filename: n })) }),
        );
        const rows = parseCsv(csvTranscript(list, contacts, LOCALE));
        const kept = list.filter((m) => !m.reaction);
        expect(rows).toHaveLength(kept.length + 1);
        rows.slice(1).forEach((row, i) => {
          expect(row).toHaveLength(4);
          const text = (kept[i].text ?? "").replaceAll("\uFFFC", "").trim();
          expect(row[2]).toBe(/^[=+\-@\t\r]/.test(text) ? "'" + text : text);
        });
      }),
    );
  });
});

// RFC 4180 with every field quoted, as a spreadsheet reads it.
function parseCsv(text: string): string[][] {
  const rows: string[][] = [];
  let row: string[] = [];
  let i = 0;
  for (;;) {
    expect(text[i]).toBe('"');
    let field = "";
    i++;
    for (;;) {
      const q = text.indexOf('"', i);
      expect(q).toBeGreaterThanOrEqual(0);
      field += text.slice(i, q);
      if (text[q + 1] === '"') {
        field += '"';
        i = q + 2;
      } else {
        i = q + 1;
        break;
      }
    }
    row.push(field);
    if (i === text.length) break;
    if (text[i] === ",") {
      i++;
    } else {
      expect(text.slice(i, i + 2)).toBe("\r\n");
      rows.push(row);
      row = [];
      i += 2;
    }
  }
  rows.push(row);
  return rows;
}

describe("file names", () => {
  test.each([
    ['Mom/Dad: "Home"', "Mom-Dad- -Home-"],
    ["a\\b*c?d<e>f|g", "a-b-c-d-e-f-g"],
    ["line\nbreak\u0000nul", "line-break-nul"],
    ["Ann 👩‍💻", "Ann 👩‍💻"],
  ])("%j gives %j", (title, name) => {
    expect(safeFileName(title)).toBe(name);
  });

  test("property: no forbidden or control character survives", () => {
    fc.assert(
      fc.property(fc.string({ unit: "binary", maxLength: 40 }), (title) => {
        // eslint-disable-next-line no-control-regex
        expect(/[\\/:*?"<>|\u0000-\u001f\u007f]/.test(safeFileName(title))).toBe(false);
      }),
    );
  });

  test("unique names: Ann, Ann (2), Ann (3); an empty title is a conversation", () => {
    const used = new Set<string>();
    expect(["Ann", "Ann", "Ann", "", "", "Ann (2)"].map((t) => uniqueName(t, used, ".txt"))).toEqual([
      "Ann.txt",
      "Ann (2).txt",
      "Ann (3).txt",
      "conversation.txt",
      "conversation (2).txt",
      "Ann (2) (2).txt",
    ]);
  });

  // 200 characters of 3 bytes: 600 bytes, more than twice what one file name may hold.
  const ja = (n: number) => "日本語の長いグループ名".repeat(20).slice(0, n);
  test("unique names of long titles fit 255 bytes, and titles alike in their first 255 bytes stay apart", () => {
    const used = new Set<string>();
    const titles = [ja(200), ja(200), ja(100) + "違う終わり".repeat(20), ja(200)];
    const names = titles.map((t) => uniqueName(t, used, ".csv"));
    expect(names).toEqual([ja(83) + ".csv", ja(82) + " (2).csv", ja(82) + " (3).csv", ja(82) + " (4).csv"]);
    for (const name of names) expect(new Blob([name]).size).toBeLessThanOrEqual(255);
    expect(new Set(names).size).toBe(names.length);
  });

  test.each([".csv", ".txt", ".pdf", " - Verified Export.zip"])("the proposed name with %j fits and keeps it", (suffix) => {
    const name = proposedFileName(ja(200), suffix);
    expect(new Blob([name]).size).toBeLessThanOrEqual(255);
    expect(new Blob([name]).size).toBeGreaterThan(255 - 3);
    expect(name.endsWith(suffix) && ja(200).startsWith(name.slice(0, -suffix.length))).toBe(true);
    expect(proposedFileName('Mom/Dad: "Home"', suffix)).toBe(`Mom-Dad- -Home-${suffix}`);
  });
});

describe("export of every conversation", () => {
  test("a range from local midnight to 23:59:59.999; without one every message counts", () => {
    const r = dateRangeOf("2024-03-01", "2024-03-02");
    const at = (ms: number | null) => inRange({ date_ms: ms }, r);
    expect([
      at(Date.UTC(2024, 2, 1, 5) - 1),
      at(Date.UTC(2024, 2, 1, 5)),
      at(Date.UTC(2024, 2, 3, 4, 59, 59, 999)),
      at(Date.UTC(2024, 2, 3, 5)),
      at(null),
    ]).toEqual([false, true, true, false, false]);
    expect(inRange({ date_ms: null }, dateRangeOf("", ""))).toBe(true);
    expect(inRange({ date_ms: 0 }, dateRangeOf("", "2024-01-01"))).toBe(true);
  });

  test.each([
    [1, [1]],
    [3, [1, 2, 3]],
    [10, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]],
    // Each tenth of 25 is crossed at 2.5 k, so at 3, 5, 8, 10, 13, …
    [25, [1, 3, 5, 8, 10, 13, 15, 18, 20, 23, 25]],
  ])("an export of %i conversations tells its progress at steps %j", (total, steps) => {
    const told = Array.from({ length: total }, (_, i) => i + 1).filter((done) => progressWorthTelling(done, total));
    expect(told).toEqual(steps);
    expect(exportProgressText(told[told.length - 1], total)).toBe(`Exporting ${total} of ${total}…`);
  });

  test("the closing texts", () => {
    expect(exportAllDoneText(0, "csv")).toBe("No conversations had messages in that date range.");
    expect(exportAllDoneText(1, "pdf")).toBe("Exported 1 conversation to a folder of PDF files.");
    expect(exportAllDoneText(1234, "txt")).toBe("Exported 1,234 conversations to a folder of text files.");
    expect(savedText(3, "/home/u/Ann.csv")).toBe("Saved 3 messages to Ann.csv.");
    expect(savedText(1, "Ann.txt")).toBe("Saved 1 message to Ann.txt.");
  });
});

test("verified export dialog paragraphs", () => {
  expect(verifiedExportParagraphs({ message_count: 1200, timestamped: true, manifest_sha256: "ab12" })).toEqual([
    "Saved a verifiable export of 1,200 messages.",
    "A trusted timestamp is included. Anyone can verify the package with the steps in VERIFY.txt, no Quillvault needed.",
    "Manifest SHA-256:\nab12",
  ]);
  expect(verifiedExportParagraphs({ message_count: 1, timestamped: false, manifest_sha256: "cd" }).slice(0, 2)).toEqual([
    "Saved a verifiable export of 1 message.",
    "No trusted timestamp was added (you appear to be offline). Integrity is still fully verifiable; only the time is unattested.",
  ]);
});

test("print layout: thumbnail sizes and the meta line", () => {
  expect(thumbnailSize(4032, 3024)).toEqual({ width: 560, height: 420 });
  expect(thumbnailSize(300, 200)).toEqual({ width: 300, height: 200 });
  expect(thumbnailSize(10000, 1)).toEqual({ width: 560, height: 1 });
  expect(printMetaLine({ count: 3, firstLast: ["Mar 1, 2024", "Mar 4, 2024"], archived: "Jan 2, 2024, 3:04 AM", omitted: 2 })).toBe(
    "3 messages · Mar 1, 2024 – Mar 4, 2024 · Archived Jan 2, 2024, 3:04 AM · 2 messages deleted on device omitted",
  );
  expect(printMetaLine({ count: 1, firstLast: null, archived: null, omitted: 0 })).toBe("1 message");
});
