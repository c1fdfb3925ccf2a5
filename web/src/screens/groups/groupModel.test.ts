import { describe, expect, test } from "vitest";
import type { ChatSummary, Group, GroupConversation, SearchHit } from "../../bridge/records";
import { chatOf } from "../../testSupport";
import {
  assignArgs,
  chatIdsByBackup,
  editedGroup,
  filterConversations,
  groupOf,
  hexFieldColour,
  mergeHits,
  newGroupArgs,
  statusLine,
} from "./groupModel";

const group = (id: string, p: Partial<Group> = {}): Group => ({
  id,
  name: id,
  color: "#FF3B30",
  icon: null,
  note: null,
  handles: [],
  group_guids: [],
  device_udids: [],
  ...p,
});
const chat = (p: Partial<ChatSummary>): ChatSummary => ({ ...chatOf(1, ""), ...p });
const one = chat({ guid: "SMS;-;+1555", participants: ["+1555", "ann@x.org"] });
const many = chat({ guid: "chat42", is_group: true, participants: ["+1555", "ben@x.org"] });

describe("membership", () => {
  const a = group("a", { handles: ["ann@x.org"] });
  const b = group("b", { handles: ["+1555"], group_guids: ["chat42"] });
  const c = group("c", { handles: ["+1555", "ben@x.org"] });
  test.each([
    ["a participant's handle: the first group of the list holding one", one, [c, a, b], "c"],
    ["list order decides, not handle order", one, [a, b], "a"],
    ["a group chat goes by its guid", many, [c, b], "b"],
    ["a group chat is never matched by its participants", many, [c, a], null],
    ["no group holds it", chat({ participants: ["+1999"] }), [a, b, c], null],
    ["a chat without participants", chat({ participants: [] }), [a, b, c], null],
  ])("%s", (_, ch, groups, want) => {
    expect(groupOf(ch, groups)?.id ?? null).toBe(want);
  });
});

describe("assignment", () => {
  test.each([
    ["a one-to-one chat of a live backup", one, "UDID1", "g1", { handles: ["+1555", "ann@x.org"], groupGuid: null, groupId: "g1", deviceUdid: "UDID1" }],
    ["a group chat of an archive", many, "UDID1@2024-01-02_030405", "g1", { handles: [], groupGuid: "chat42", groupId: "g1", deviceUdid: "UDID1" }],
    ["taking a chat out", one, "UDID1@x", null, { handles: ["+1555", "ann@x.org"], groupGuid: null, groupId: null, deviceUdid: "UDID1" }],
  ])("%s", (_, ch, backup, groupId, want) => {
    expect(assignArgs(ch, backup, groupId)).toEqual(want);
  });

  test.each([
    ["  ", "#FF3B30", "", { name: "", color: "#FF3B30", icon: null, note: null }],
    [" Work ", "#007AFF", " 💼 ", { name: "Work", color: "#007AFF", icon: "💼", note: null }],
  ])("new group %j", (name, colour, emoji, want) => {
    expect(newGroupArgs(name, colour, emoji)).toEqual(want);
  });

  test("a saved edit keeps the group's lists; a dot group sends an empty emoji", () => {
    const g = group("g1", { name: "Old", handles: ["+1555"], group_guids: ["chat42"], device_udids: ["U"] });
    expect(editedGroup(g, { name: " New ", colour: "#FF3B30", emoji: null, note: "n " })).toEqual({
      ...g,
      name: "New",
      icon: "",
      note: "n ",
    });
  });
});

test.each([
  ["ff9500", "#FF9500"],
  [" #abcdef ", "#ABCDEF"],
  ["#12", null],
  ["#GGGGGG", null],
  ["##123456", null],
  ["", null],
])("hex field %j sets %j", (text, want) => {
  expect(hexFieldColour(text)).toBe(want);
});

describe("the group view", () => {
  const conv = (backup_id: string, id: number, p: Partial<ChatSummary> = {}): GroupConversation => ({
    backup_id,
    chat: chat({ id, display_name: "", participants: ["+15551234567"], ...p }),
  });
  const list = [conv("B@1", 3), conv("A", 1, { last_message_preview: "Dinner at eight" }), conv("B@1", 7, { participants: ["ben@x.org"] })];

  test("chat ids per backup, backups in the order they first occur", () => {
    expect(chatIdsByBackup(list)).toEqual([
      ["B@1", [3, 7]],
      ["A", [1]],
    ]);
  });

  test.each([
    ["", [3, 1, 7]],
    ["ANN", [3]],
    ["dinner", [1]],
    ["+1 (555)", [1]],
    ["nobody", []],
  ])("filter %j", (query, ids) => {
    // Only backup B@1 knows the contact: the same handle titles differently per backup.
    const contacts = { "B@1": { "+15551234567": { id: 1, display_name: "Ann Berg" } } };
    expect(filterConversations(list, contacts, query).map((c) => c.chat.id)).toEqual(ids);
  });

  test.each([
    [{ loading: true, locked: 1, conversations: 0, note: "n" }, "Finding conversations… · n"],
    [{ loading: false, locked: 2, conversations: 3, note: null }, "Locked: enter the backup password to view"],
    [{ loading: false, locked: 0, conversations: 1, note: "" }, "1 conversation"],
    [{ loading: false, locked: 0, conversations: 2, note: "Family" }, "2 conversations · Family"],
  ])("status line %j", (s, want) => {
    expect(statusLine(s)).toBe(want);
  });
});

describe("merging the hits of every backup", () => {
  const hit = (id: number, date_ms: number | null): SearchHit => ({ chat_id: 1, message_id: id, text: "", date_ms, is_from_me: false, sender: null });

  test("tagged with their backup, newest first, undated as 0, equal dates in answer order", () => {
    const merged = mergeHits([
      { backupId: "A", hits: [hit(1, 10), hit(2, null), hit(3, 30)] },
      { backupId: "B", hits: [hit(4, 30), hit(5, -5), hit(6, 20)] },
    ]);
    expect(merged.map((h) => `${h.backup_id}${h.message_id}`)).toEqual(["A3", "B4", "B6", "A1", "A2", "B5"]);
  });

  test("150 hits in each of two backups give the newest 200 of the 300", () => {
    const a = Array.from({ length: 150 }, (_, i) => hit(i, 2 * i));
    const b = Array.from({ length: 150 }, (_, i) => hit(1000 + i, 2 * i + 1));
    const merged = mergeHits([
      { backupId: "A", hits: a },
      { backupId: "B", hits: b },
    ]);
    expect(merged).toHaveLength(200);
    expect(merged[0]).toMatchObject({ backup_id: "B", date_ms: 299 });
    expect(merged[199].date_ms).toBe(100);
    expect(merged.filter((h) => h.backup_id === "A")).toHaveLength(100);
  });
});
