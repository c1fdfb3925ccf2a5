import { describe, expect, test } from "vitest";
import type { AttachmentOut, MessageOut, ReactionOut } from "../../bridge/records";
import {
  attachmentKind,
  attachmentSizeLabel,
  dataUrlText,
  fileNameOf,
  parseVcard,
  saveAsName,
  triedAsImage,
  withoutCompanions,
} from "./attachmentModel";
import {
  detailCounts,
  highlight,
  isEmojiOnly,
  listedMessages,
  messageText,
  needsDayHeader,
  previewUrl,
  reactionChip,
  reactionIndex,
  restoredScrollTop,
  runsOf,
  splitLinks,
  textBesideCard,
  windowLength,
} from "./conversationModel";

const att = (over: Partial<AttachmentOut>): AttachmentOut => ({
  filename: null,
  mime_type: null,
  path: "/b/x",
  total_bytes: 10,
  ...over,
});
let nextId = 1;
const msg = (over: Partial<MessageOut> = {}): MessageOut => {
  const id = nextId++;
  return {
    id,
    guid: `G${id}`,
    text: "hi",
    is_from_me: false,
    date_ms: 1_700_000_000_000,
    sender: "+15550000001",
    reaction: null,
    attachments: [],
    was_removed: false,
    is_deleted: false,
    was_edited: false,
    ...over,
  };
};
const reaction = (target: string, over: Partial<ReactionOut> = {}): ReactionOut => ({
  kind: "liked",
  emoji: null,
  is_removal: false,
  target_message_guid: target,
  ...over,
});

describe("attachments", () => {
  test.each([
    [{ mime_type: "image/heic", filename: "IMG_1.HEIC" }, "image"],
    [{ filename: "voice.caf" }, "audio"],
    [{ filename: "notes.txt" }, "image"],
    [{ filename: "clip.MOV" }, "video"],
    [{ mime_type: "text/vcard", filename: "a" }, "vcard"],
    [{ mime_type: "application/octet-stream", filename: "Ann.VCF" }, "vcard"],
    [{ mime_type: "application/pdf" }, "pdf"],
    [{ mime_type: "application/x", filename: "Trip.PDF" }, "pdf"],
    [{ mime_type: "text/calendar" }, "calendar"],
    [{ mime_type: "application/zip", filename: "a.zip" }, "file"],
  ])("%o is a(n) %s", (over, want) => {
    expect(attachmentKind(att(over))).toBe(want);
  });

  test("an untyped file is tried as an image only up to 30 MB and only with a path", () => {
    expect(triedAsImage(att({ filename: "blob", total_bytes: 30 * 1024 * 1024 }))).toBe(true);
    expect(triedAsImage(att({ filename: "blob", total_bytes: 30 * 1024 * 1024 + 1 }))).toBe(false);
    expect(triedAsImage(att({ mime_type: "image/jpeg", total_bytes: 200 * 1024 * 1024 }))).toBe(true);
    expect(triedAsImage(att({ mime_type: "image/jpeg", path: null }))).toBe(false);
  });

  test.each([
    [null, ""],
    [0, "1 KB"],
    [1536, "2 KB"],
    [1_048_575, "1024 KB"],
    [1_048_576, "1.0 MB"],
    [5_905_580_032, "5.5 GB"],
  ])("size %s is %j", (b, want) => {
    expect(attachmentSizeLabel(b)).toBe(want);
  });

  test.each([
    ["~/Library/SMS/Attachments/ab/IMG_1.jpg", "IMG_1.jpg"],
    ["folder/", "folder/"],
    [null, null],
  ])("file name of %j is %j", (f, want) => {
    expect(fileNameOf(f)).toBe(want);
  });

  test.each([
    ["~/Library/SMS/Attachments/ab/IMG_1.HEIC", "IMG_1.HEIC"],
    [null, "attachment"],
    // 83 characters of 3 bytes and ".jpeg": 254 bytes.
    [`a/${"写".repeat(100)}.jpeg`, `${"写".repeat(83)}.jpeg`],
    ["a".repeat(300), "a".repeat(255)],
    [".hidden" + "e".repeat(300), ".hidden" + "e".repeat(248)],
    ["x." + "y".repeat(300), "x." + "y".repeat(253)],
  ])("the save dialog proposes %j as %j", (f, want) => {
    expect(saveAsName(f)).toBe(want);
    expect(new Blob([want]).size).toBeLessThanOrEqual(255);
  });

  test("the 3GPP companion of a video goes; a lone 3GPP and untyped files stay", () => {
    const mov = att({ filename: "a/IMG_5.MOV", mime_type: "video/quicktime" });
    const gp = att({ filename: "b/img_5.3gp", mime_type: "video/3gpp" });
    const lone = att({ filename: "clip.3gp", mime_type: "video/3gpp" });
    const untyped = att({ filename: "IMG_5.3gp" });
    expect(withoutCompanions([mov, gp, lone, untyped])).toEqual([mov, lone, untyped]);
    expect(withoutCompanions([lone])).toEqual([lone]);
  });

  test.each([
    [
      "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Blue Bottle\r\nitem1.URL;type=pref:http://maps.apple.com/?ll=1\\,2&q=Blue\r\nEND:VCARD\r\n",
      { kind: "location", name: "Blue Bottle", mapsUrl: "http://maps.apple.com/?ll=1\\,2&q=Blue" },
    ],
    [
      "BEGIN:VCARD\nURL:https://maps.apple.com/?q=here\nEND:VCARD",
      { kind: "location", name: null, mapsUrl: "https://maps.apple.com/?q=here" },
    ],
    [
      "BEGIN:VCARD\r\nN:Lee;Ann;;;\r\nNOTE:call me\r\nTEL;type=CELL:(555) 123-\r\n 4567\r\nTEL:999\r\nEND:VCARD",
      { kind: "contact", name: "Ann Lee", detail: "(555) 123-4567" },
    ],
    ["BEGIN:VCARD\nfn:Bo\nemail;type=INTERNET:bo@example.com\nEND:VCARD", { kind: "contact", name: "Bo", detail: "bo@example.com" }],
    ["garbage", { kind: "contact", name: null, detail: null }],
  ])("vCard %#", (text, want) => {
    expect(parseVcard(text)).toEqual(want);
  });

  test("data URL text is decoded as UTF-8", () => {
    const b64 = btoa(String.fromCharCode(...new TextEncoder().encode("FN:Zoë 👋")));
    expect(dataUrlText(`data:text/vcard;base64,${b64}`)).toBe("FN:Zoë 👋");
  });
});

describe("message text", () => {
  test.each([
    ["👍🏽", true],
    ["👍 nice", false],
    ["😀😀😀😀😀😀😀😀", true],
    ["😀😀😀😀😀😀😀😀😀", false],
    ["👨‍👩‍👧", true],
    ["❤️", true],
    ["2024", true],
    ["#1", true],
    ["", false],
    ["hi", false],
  ])("%j emoji-only: %s", (t, want) => {
    expect(isEmojiOnly(t)).toBe(want);
  });

  test("object replacement characters go and blank text is none", () => {
    expect(messageText(msg({ text: "\uFFFC  look \uFFFC" }))).toBe("look");
    expect(messageText(msg({ text: " \uFFFC " }))).toBe(null);
    expect(messageText(msg({ text: null }))).toBe(null);
  });

  test("preview URL, link splitting and the text beside a card", () => {
    expect(previewUrl("see https://a.example/x?y=1 and http://b.example")).toBe("https://a.example/x?y=1");
    expect(previewUrl("www.example.com ftp://x")).toBe(null);
    expect(previewUrl("🔥")).toBe(null);
    expect(splitLinks("a https://x.example b")).toEqual([
      { text: "a " },
      { text: "https://x.example", url: "https://x.example" },
      { text: " b" },
    ]);
    expect(splitLinks("plain")).toEqual([{ text: "plain" }]);
    expect(textBesideCard("look  https://x.example \t now", "https://x.example")).toBe("look now");
    expect(textBesideCard("https://x.example", "https://x.example")).toBe(null);
  });

  test("highlighting is case-insensitive, left to right, without overlap", () => {
    expect(highlight("Aaa aA", "aa")).toEqual([
      { text: "Aa", bold: true },
      { text: "a " },
      { text: "aA", bold: true },
    ]);
    expect(highlight("x.y", " . ")).toEqual([{ text: "x" }, { text: ".", bold: true }, { text: "y" }]);
    expect(highlight("abc", "  ")).toEqual([{ text: "abc" }]);
  });
});

describe("reactions", () => {
  test("removals and reactions to messages not shown add nothing; reactions are not listed", () => {
    const target = msg();
    const shown = [
      target,
      msg({ reaction: reaction(target.guid) }),
      msg({ reaction: reaction(target.guid, { kind: "emoji", emoji: "🎉" }) }),
      msg({ reaction: reaction(target.guid, { is_removal: true }) }),
      msg({ reaction: reaction("elsewhere") }),
    ];
    const index = reactionIndex(shown);
    expect(index.get(target.guid)!.map(reactionChip)).toEqual(["👍", "🎉"]);
    expect(listedMessages(shown, "")).toEqual([target]);
  });
  test.each([
    [{ kind: "emoji", emoji: null }, "🙂"],
    [{ kind: "sticker" }, "🖼️"],
    [{ kind: "loved" }, "❤️"],
    [{ kind: "emphasized" }, "‼️"],
    [{ kind: "questioned" }, "❓"],
    [{ kind: "shrug" }, "shrug"],
  ])("chip of %o is %s", (over, want) => {
    expect(reactionChip(reaction("t", over as Partial<ReactionOut>))).toBe(want);
  });
});

describe("window and layout", () => {
  test.each([
    // [listed, size, target index, window]
    [1000, 300, -1, 300],
    [1000, 600, -1, 600],
    [1000, 900, -1, 900],
    [1000, 1200, -1, 1000],
    [1000, 300, 99, 941],
    [1000, 300, 740, 300],
    [1000, 300, 700, 340],
    [120, 300, 0, 120],
  ])("%i listed, size %i, target %i: %i in the document", (n, size, target, want) => {
    expect(windowLength(n, size, target)).toBe(want);
  });

  test("the view stays put when older messages join above", () => {
    expect(restoredScrollTop({ height: 5000, top: 0 }, 9000)).toBe(4000);
    expect(restoredScrollTop({ height: 5000, top: 120 }, 5000)).toBe(120);
  });

  test("day headers after more than ten minutes, and around undated messages", () => {
    const t = 1_700_000_000_000;
    const a = msg({ date_ms: t });
    expect(needsDayHeader(undefined, a)).toBe(true);
    expect(needsDayHeader(a, msg({ date_ms: t + 600_000 }))).toBe(false);
    expect(needsDayHeader(a, msg({ date_ms: t + 601_000 }))).toBe(true);
    expect(needsDayHeader(a, msg({ date_ms: null }))).toBe(false);
    expect(needsDayHeader(msg({ date_ms: null }), a)).toBe(true);
  });

  test("runs split on is_deleted", () => {
    const list = [msg(), msg({ is_deleted: true }), msg({ is_deleted: true }), msg()];
    expect(runsOf(list).map((r) => [r.deleted, r.start, r.messages.length])).toEqual([
      [false, 0, 1],
      [true, 1, 2],
      [false, 3, 1],
    ]);
  });

  test("kind filters and the details counts see the attachments after the companion rule", () => {
    const photo = msg({ attachments: [att({ mime_type: "image/jpeg" })] });
    const video = msg({
      is_from_me: true,
      was_edited: true,
      date_ms: 1,
      attachments: [att({ filename: "v.mov", mime_type: "video/quicktime" }), att({ filename: "v.3gp", mime_type: "video/3gpp" })],
    });
    const voice = msg({ attachments: [att({ filename: "a.caf" })], date_ms: null });
    const pdf = msg({ attachments: [att({ mime_type: "application/pdf" })], date_ms: 5 });
    const plain = msg();
    const like = msg({ reaction: reaction(plain.guid) });
    const shown = [photo, video, voice, pdf, plain, like];
    const ids = (f: Parameters<typeof listedMessages>[1]) => listedMessages(shown, f).map((m) => m.id);
    expect(ids("attachments")).toEqual([photo.id, video.id, voice.id, pdf.id]);
    expect(ids("photos")).toEqual([photo.id]);
    expect(ids("videos")).toEqual([video.id]);
    expect(ids("audio")).toEqual([voice.id]);
    expect(ids("other")).toEqual([pdf.id]);
    expect(detailCounts(shown)).toEqual({
      all: 5, sent: 1, received: 4, earliest: 1, latest: 1_700_000_000_000, edited: 1,
      attachments: 4, photos: 1, videos: 1, audio: 1, other: 1,
    });
  });
});
