// Outside src/ because it makes files: the page's compile has no Node.js types. fitFileName
// against outside measures: Node's count of UTF-8 bytes, well-formedness, and the file system
// of this machine taking each name as a file's name.
import fc from "fast-check";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, test } from "vitest";
import { fitFileName } from "../src/format";

describe("fitFileName", () => {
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
