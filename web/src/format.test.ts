import fc from "fast-check";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, test } from "vitest";
import {
  archiveSummaryLabel,
  byteSizeLabel,
  durationLabel,
  firstBackupEstimate,
  fitFileName,
  homeShortenedPath,
  locationDisplayName,
} from "./format";

describe("byteSizeLabel", () => {
  test.each([
    [0, "1 KB"],
    [400, "1 KB"],
    [1536, "2 KB"],
    [1_048_575, "1024 KB"],
    [1_048_576, "1 MB"],
    [1_572_864, "2 MB"],
    [1_073_741_823, "1024 MB"],
    [1_073_741_824, "1.0 GB"],
    [5_368_709_120, "5.0 GB"],
    [1_288_490_189, "1.2 GB"],
  ])("%d bytes -> %s", (b, want) => expect(byteSizeLabel(b)).toBe(want));
});

describe("durationLabel", () => {
  test.each([
    [0, "0s"],
    [59, "59s"],
    [60, "1m 0s"],
    [61, "1m 1s"],
    [3599, "59m 59s"],
    [3600, "1h 0m"],
    [7384, "2h 3m"],
    [90_061, "25h 1m"],
  ])("%d s -> %s", (s, want) => expect(durationLabel(s)).toBe(want));
});

describe("firstBackupEstimate", () => {
  test.each([
    [50_000_000_000, false, "about 40 minutes"],
    [50_000_000_000, true, "about 3 hours"],
    [1_000_000_000, false, "about 5 minutes"],
    [0, true, "about 5 minutes"],
    // 8 minutes exactly leaves the floor: rounded to the nearest multiple of 5.
    [9_600_000_000, false, "about 10 minutes"],
    [9_599_999_999, false, "about 5 minutes"],
    // 75 minutes and above count in half hours.
    [90_000_000_000, false, "about 1.5 hours"],
    [89_999_999_999, false, "about 75 minutes"],
    [22_500_000_000, true, "about 1.5 hours"],
    [360_000_000_000_000, false, "about 5,000 hours"],
  ])("%d bytes, Wi-Fi %s -> %s", (b, wifi, want) => expect(firstBackupEstimate(b, wifi)).toBe(want));
});

describe("archiveSummaryLabel", () => {
  test.each([
    [{ message_count: 9, conversation_count: 1, visible_message_count: 1 }, "1 conversation · 1 message"],
    [{ message_count: 9, conversation_count: 12, visible_message_count: 3400 }, "12 conversations · 3,400 messages"],
    [{ message_count: 9, conversation_count: 2, visible_message_count: null }, "2 conversations"],
    [{ message_count: 9, visible_message_count: 1 }, "1 message"],
    [{ message_count: 1234 }, "1,234 messages"],
    [{ message_count: 1, conversation_count: null, visible_message_count: null }, "1 message"],
    [{ message_count: 0 }, "0 messages"],
    [{ message_count: 5, conversation_count: 0, visible_message_count: 0 }, "0 conversations · 0 messages"],
  ])("%j -> %s", (a, want) => expect(archiveSummaryLabel(a)).toBe(want));
});

describe("homeShortenedPath", () => {
  test.each([
    ["/Users/user/Documents/Quillvault Backups", "~/Documents/Quillvault Backups"],
    ["/Users/user", "/Users/user"],
    ["/Users/user/", "~/"],
    ["/Volumes/Ext/x", "/Volumes/Ext/x"],
    ["/home/user/Documents", "~/Documents"],
    ["/home/user", "/home/user"],
    ["/srv/Users/user/x", "/srv/Users/user/x"],
    ["", ""],
  ])("%s -> %s", (p, want) => expect(homeShortenedPath(p)).toBe(want));
});

describe("locationDisplayName", () => {
  test.each([
    ["/Volumes/Backup Drive/Quillvault Backups", "Backup Drive"],
    ["/Users/user/Documents/Quillvault Backups/", "Documents"],
    ["/Users/user/Archive", "Archive"],
    ["", "this drive"],
    ["/Users/user/Documents/QUILLVAULT ARCHIVES", "Documents"],
    ["/Users/user/My Quillvault Backups 2", "user"],
    ["/Quillvault Backups", "Quillvault Backups"],
    ["/media/user/Ext//", "Ext"],
    ["/Volumes/Ext", "Ext"],
  ])("%s -> %s", (p, want) => expect(locationDisplayName(p)).toBe(want));
});

describe("fitFileName", () => {
  // Each name is checked by outside measures: Node's count of its UTF-8 bytes, its being
  // well-formed, and the file system of this machine taking it as a file's name.
  const folder = mkdtempSync(join(tmpdir(), "qv-names-"));
  afterAll(() => rmSync(folder, { recursive: true, force: true }));
  const fits = (name: string) => {
    expect(Buffer.byteLength(name, "utf8")).toBeLessThanOrEqual(255);
    expect(name.isWellFormed()).toBe(true);
    // "/" and NUL are refused for another reason than length: same-sized stand-ins.
    // eslint-disable-next-line no-control-regex
    const plain = name.replace(/[/\u0000]/g, "-");
    if (!["", ".", ".."].includes(plain)) writeFileSync(join(folder, plain), "");
  };

  const ja = "日"; // 3 bytes
  const family = "👨\u200d👩\u200d👧\u200d👦"; // 25 bytes, one cluster
  const flag = "🇯🇵"; // 8 bytes, one cluster
  const beh = "\u0628\u0650"; // Arabic beh with kasra, 4 bytes, one cluster
  const shalom = "שָׁלוֹם"; // 14 bytes in 4 clusters
  test.each([
    ["ASCII that fits", "Anna Berg", ".csv", "Anna Berg.csv"],
    ["exactly 255 bytes", "x".repeat(251), ".csv", "x".repeat(251) + ".csv"],
    ["one byte over", "x".repeat(252), ".csv", "x".repeat(251) + ".csv"],
    ["long ASCII, no suffix", "x".repeat(400), "", "x".repeat(255)],
    // 251 bytes of room hold 83 characters of 3 bytes.
    ["200 Japanese characters", ja.repeat(200), ".txt", ja.repeat(83) + ".txt"],
    ["with the counter", ja.repeat(200), " (2).csv", ja.repeat(82) + " (2).csv"],
    ["the verified export's name", ja.repeat(200), " - Verified Export.zip", ja.repeat(77) + " - Verified Export.zip"],
    // A cut by code points would keep "👨‍👩" or one regional indicator.
    ["a family emoji at the cut", "a".repeat(240) + family, ".txt", "a".repeat(240) + ".txt"],
    ["a flag at the cut", "a".repeat(245) + flag + "b", ".txt", "a".repeat(245) + ".txt"],
    ["a flag that fits before the cut", "a".repeat(243) + flag + "bcd", ".txt", "a".repeat(243) + flag + ".txt"],
    ["Arabic with its vowel mark", "a".repeat(249) + beh, ".txt", "a".repeat(249) + ".txt"],
    // Words of 15 bytes with the space: 16 fill 240 of the 251, then shin with its marks (6)
    // and lamed (2) fit, vav with holam (4) does not.
    ["Hebrew with its marks", (shalom + " ").repeat(40), ".txt", (shalom + " ").repeat(16) + "\u05e9\u05b8\u05c1\u05dc.txt"],
    ["a 4-byte emoji at the cut", "a".repeat(250) + "😀", ".csv", "a".repeat(250) + ".csv"],
    // One cluster longer than the room: cut inside it, after a whole code point.
    ["one endless cluster", "e" + "\u0301".repeat(300), ".txt", "e" + "\u0301".repeat(125) + ".txt"],
    ["a suffix longer than the limit", "name", "." + "s".repeat(300), "name." + "s".repeat(250)],
  ])("%s", (_what, base, suffix, want) => {
    const got = fitFileName(base, suffix);
    expect(got).toBe(want);
    fits(got);
  });

  test("property: any title and suffix give a fitting name that keeps the suffix and starts like the title", () => {
    const suffixes = ["", ".pdf", " (12).csv", " - Verified Export.zip"];
    fc.assert(
      fc.property(fc.string({ unit: "grapheme", maxLength: 200, size: "max" }), fc.constantFrom(...suffixes), (base, suffix) => {
        const got = fitFileName(base, suffix);
        fits(got);
        expect(got.endsWith(suffix)).toBe(true);
        expect(base.startsWith(got.slice(0, got.length - suffix.length))).toBe(true);
        if (Buffer.byteLength(base + suffix) <= 255) expect(got).toBe(base + suffix);
      }),
    );
  });
});
