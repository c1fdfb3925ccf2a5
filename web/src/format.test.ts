import { describe, expect, test } from "vitest";
import {
  archiveSummaryLabel,
  byteSizeLabel,
  durationLabel,
  firstBackupEstimate,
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
