import { describe, expect, test, vi } from "vitest";
import type { ChatSummary, Group } from "./bridge/records";
import {
  activeRowFor,
  archiveTimestampLabel,
  avatarColour,
  avatarInk,
  avatarInitials,
  birthdayLabel,
  conversationTitle,
  listTimeLabel,
  localeDate,
  monthLabel,
  rowAfterKey,
  shortDateLabel,
  usPhoneFormat,
  visibleChats,
} from "./display";

const chat = (over: Partial<ChatSummary>): ChatSummary => ({
  id: 1,
  guid: "g1",
  display_name: null,
  is_group: false,
  participants: [],
  last_message_date_ms: null,
  last_message_preview: null,
  deleted_count: 0,
  has_live_messages: true,
  ...over,
});

test.each([
  ["1-555-123-4567", "+1 (555) 123-4567"],
  ["(555) 123-4567", "+1 (555) 123-4567"],
  ["+15551234567", "+1 (555) 123-4567"],
  ["+44 20 7946 0958", "+44 20 7946 0958"],
  ["25551234567", "25551234567"],
  ["555-1234", "555-1234"],
  ["anna@example.com", "anna@example.com"],
  // Digits inside an address or a name are no phone number.
  ["5551234567@example.com", "5551234567@example.com"],
  ["urn:biz:5551234567", "urn:biz:5551234567"],
])("US phone format of %s is %s", (handle, want) => {
  expect(usPhoneFormat(handle)).toBe(want);
});

describe("conversation title", () => {
  const contacts = { "+15550001111": { id: 7, display_name: "Ann Lee" } };
  test.each([
    [{ display_name: "Family 👪", participants: ["+15550001111"] }, "Family 👪"],
    [{ display_name: "", participants: [] }, "Unknown"],
    [{ participants: ["+15550001111"] }, "Ann Lee"],
    [{ participants: ["+15551234567", "+15550000002", "+15550000003"] }, "+1 (555) 123-4567 +2"],
    [{ participants: ["+15550001111", "bob@example.com"] }, "Ann Lee +1"],
  ])("%o gives %s", (over, want) => {
    expect(conversationTitle(chat(over), contacts)).toBe(want);
  });
});

describe("date labels (en-US)", () => {
  const now = new Date(2024, 4, 10, 15, 0);
  test("list time: today the time, another day month and day, none empty", () => {
    expect(listTimeLabel(new Date(2024, 4, 10, 9, 5).getTime(), "en-US", now)).toBe("9:05 AM");
    expect(listTimeLabel(new Date(2024, 4, 9, 23, 59).getTime(), "en-US", now)).toBe("May 9");
    expect(listTimeLabel(new Date(2023, 4, 10, 9, 5).getTime(), "en-US", now)).toBe("May 10");
    expect(listTimeLabel(null, "en-US", now)).toBe("");
  });
  test("a formatter shared between calls gives the texts of Date's own, whatever the locale and options", () => {
    const at = new Date(2024, 2, 4, 15, 7).getTime();
    const cases: [string | undefined, Intl.DateTimeFormatOptions][] = [
      ["en-US", { weekday: "short", month: "short", day: "numeric" }],
      ["de-DE", { weekday: "short", month: "short", day: "numeric" }],
      ["en-US", { hour: "numeric", minute: "2-digit" }],
      [undefined, { year: "numeric", month: "short", day: "numeric", hour: "numeric", minute: "2-digit" }],
    ];
    for (const [locale, options] of cases) {
      for (let round = 0; round < 2; round++) expect(localeDate(at, locale, options)).toBe(new Date(at).toLocaleString(locale, options));
    }
    // An instant out of a date's range is not thrown over.
    expect(localeDate(9e15, "en-US", { month: "short" })).toBe("Invalid Date");
  });
  test("month and short date", () => {
    expect(monthLabel(new Date(2024, 0, 31).getTime(), "en-US")).toBe("Jan 2024");
    expect(shortDateLabel(new Date(2024, 0, 31).getTime(), "en-US")).toBe("Jan 31, 2024");
  });
  test.each([
    ["2024-01-02_030405", "Jan 2, 2024, 3:04 AM"],
    ["2024-12-31_235959", "Dec 31, 2024, 11:59 PM"],
    ["2024-01-02_0304", "2024-01-02_0304"],
    ["2024-1-02_030405", "2024-1-02_030405"],
    ["latest", "latest"],
  ])("archive timestamp %s gives %s", (stamp, want) => {
    expect(archiveTimestampLabel(stamp, "en-US").replace(/\u202f/g, " ")).toBe(want);
  });
});

describe("avatars", () => {
  // Worked by hand: h = (65*31 + 110)*31 + 110 = 65985, and 65985 % 360 = 105.
  test.each([
    ["Ann", "hsl(105, 50%, 55%)"],
    ["", "hsl(0, 50%, 55%)"],
  ])("colour of %j is %s", (name, want) => {
    expect(avatarColour(name)).toBe(want);
  });
  // The initials read at 4.5:1 on every avatar colour: contrast worked with the CSS Color 4
  // conversion of hsl() and the WCAG 2.1 luminance.
  test("the initials' ink is the one of black and white that reads on the avatar colour", () => {
    const luminance = (hue: number) => {
      const a = 0.5 * Math.min(0.55, 0.45);
      const [r, g, b] = [0, 8, 4].map((n) => {
        const k = (n + hue / 30) % 12;
        return 0.55 - a * Math.max(-1, Math.min(k - 3, 9 - k, 1));
      });
      const lin = (c: number) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const names = Array.from({ length: 2000 }, (_, i) => `Name ${i}`);
    const hues = new Set<number>();
    for (const name of names) {
      const hue = Number(/^hsl\((\d+),/.exec(avatarColour(name))![1]);
      hues.add(hue);
      const l = luminance(hue);
      const onBlack = (l + 0.05) / 0.05;
      const onWhite = 1.05 / (l + 0.05);
      expect([name, avatarInk(name)]).toEqual([name, onBlack >= onWhite ? "#000" : "#fff"]);
      expect(Math.max(onBlack, onWhite)).toBeGreaterThanOrEqual(4.5);
    }
    expect(hues.size).toBeGreaterThan(300);
  });
  test("a long name wraps to 32 bits at each step and takes the absolute value", () => {
    let h = 0;
    const name = "Bartholomew Featherstonehaugh-Cholmondeley";
    for (const c of name) h = Number(BigInt.asIntN(32, BigInt(h) * 31n + BigInt(c.charCodeAt(0))));
    expect(avatarColour(name)).toBe(`hsl(${Math.abs(h) % 360}, 50%, 55%)`);
  });
  test.each([
    ["Ann Marie Lee", "AL"],
    ["ann", "A"],
    ["+ élodie  durand ", "ÉD"],
    ["12345", null],
    ["+1 555", null],
    ["👍", null],
  ])("initials of %j are %j", (name, want) => {
    expect(avatarInitials(name)).toBe(want);
  });
});

describe("chat list rows", () => {
  const groups: Group[] = [
    { id: "gA", name: "Work", color: "#f00", icon: null, note: null, handles: ["+15550000001"], group_guids: ["grp"], device_udids: [] },
    { id: "gB", name: "Friends", color: "#0f0", icon: "🎉", note: null, handles: ["+15550000001", "+15550000002"], group_guids: [], device_udids: [] },
  ];
  const chats = [
    chat({ id: 1, participants: ["+15550000001"], last_message_preview: "Dinner tonight?" }),
    chat({ id: 2, participants: ["+15550000002"], deleted_count: 2 }),
    chat({ id: 3, guid: "grp", is_group: true, participants: ["+15550000003", "+15550000004"] }),
    chat({ id: 4, participants: ["x@example.com"], has_live_messages: false, deleted_count: 1 }),
  ];
  const ids = (f: Partial<Parameters<typeof visibleChats>[3]>) =>
    visibleChats(chats, groups, {}, { deletedOnly: false, groupId: null, query: "", searchFiltersSet: false, ...f }).map((c) => c.id);

  test.each([
    [{}, [1, 2, 3]],
    [{ deletedOnly: true }, [2, 4]],
    // Chat 1 belongs to Work, the first group that holds it, never to Friends.
    [{ groupId: "gA" }, [1, 3]],
    [{ groupId: "gB" }, [2]],
    [{ groupId: "gone" }, [1, 2, 3]],
    [{ query: "  DINNER " }, [1]],
    [{ query: "(555) 000-0003" }, [3]],
    [{ query: "+1555000000" }, [1, 2, 3]],
    [{ searchFiltersSet: true }, []],
    [{ searchFiltersSet: true, query: "dinner" }, [1]],
  ])("%o shows %o", (f, want) => {
    expect(ids(f)).toEqual(want);
  });

  test("keyboard: the active row follows visibility, the arrows stop at the ends", () => {
    const rows = chats.slice(0, 3);
    expect(activeRowFor(rows, 2, 3)).toBe(2);
    expect(activeRowFor(rows, 9, 3)).toBe(3);
    expect(activeRowFor(rows, null, 9)).toBe(1);
    expect(activeRowFor([], 1, 1)).toBe(null);
    expect(
      [
        ["ArrowDown", 1],
        ["ArrowDown", 3],
        ["ArrowUp", 1],
        ["Home", 3],
        ["End", 1],
        ["a", 1],
      ].map(([k, from]) => rowAfterKey(rows, from as number, k as string)),
    ).toEqual([2, 3, 1, 1, 3, null]);
  });
});

// Dates from `date -u -d @$((978307200 + N))`: the address book counts seconds from 2001-01-01 UTC.
describe("birthday label", () => {
  const cases: [string, string][] = [
    ["-312379200", "February 7, 1991"],
    ["-312379200.000000", "February 7, 1991"],
    [" -312379200 ", "February 7, 1991"],
    ["0", "January 1, 2001"],
    ["86399", "January 1, 2001"],
    ["+86400", "January 2, 2001"],
    ["-1", "December 31, 2000"],
    // Not a count of seconds: shown as stored.
    ["1991-02-07", "1991-02-07"],
    ["Feb 7", "Feb 7"],
    ["", ""],
    ["1e5", "1e5"],
    ["0x10", "0x10"],
    ["-", "-"],
    ["9".repeat(40), "9".repeat(40)],
    ["99999999999999", "99999999999999"],
  ];
  test.each(cases)("%j reads %j", (stored, want) => {
    expect(birthdayLabel(stored, "en-US")).toBe(want);
  });

  // The stored day, whatever the computer's time zone: the last second of 2000 stays in 2000.
  // [zone, the local day of month of that second there]
  test.each([
    ["Pacific/Kiritimati", 1],
    ["Pacific/Pago_Pago", 31],
    ["Europe/Berlin", 1],
  ])("in %s", (zone, localDay) => {
    vi.stubEnv("TZ", zone);
    try {
      expect(new Date(978307199000).getDate()).toBe(localDay);
      expect(birthdayLabel("-1", "en-US")).toBe("December 31, 2000");
      expect(birthdayLabel("-312379200", "en-US")).toBe("February 7, 1991");
    } finally {
      vi.unstubAllEnvs();
    }
  });
});
