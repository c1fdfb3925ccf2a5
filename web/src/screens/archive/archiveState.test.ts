// The archive browser's store against a stand-in for the shell's message handler: the first
// loads' outcomes, which messages answer counts, and the deleted-only switch.
import { afterEach, describe, expect, test } from "vitest";
import type { MessageOut } from "../../bridge/records";
import { chatOf, messageOf, stubShell, type SentMessage } from "../../testSupport";
import { createStore } from "../../state/store";
import { createArchiveController, exportedChat, initialArchiveState, type ArchiveStart, type ArchiveState } from "./archiveState";

afterEach(() => {
  delete window.webkit;
});

const settle = () => new Promise<void>((r) => setTimeout(r, 0));
const start: ArchiveStart = { initialOpening: true };

describe("the archive browser's store", () => {
  test.each([
    { name: "listed", answer: () => [chatOf(1, "Ann")], locked: false, loadError: null, chats: 1 },
    {
      name: "locked",
      answer: () => {
        throw new Error("__QV_ENCRYPTED_LOCKED__");
      },
      locked: true,
      loadError: null,
      chats: 0,
    },
    {
      name: "failed",
      answer: () => {
        throw new Error("disk gone");
      },
      locked: false,
      loadError: "disk gone",
      chats: 0,
    },
  ])("the conversations $name: the opening overlay goes either way", async ({ answer, locked, loadError, chats }) => {
    stubShell((m) => (m.cmd === "list_chats" ? answer() : m.cmd === "list_contacts" ? {} : []));
    const ctl = createArchiveController("u1", start);
    expect(ctl.store.get().opening).toBe(true);
    const stop = ctl.start();
    await settle();
    const s = ctl.store.get();
    expect({ locked: s.locked, loadError: s.loadError, chats: s.chats.length }).toEqual({ locked, loadError, chats });
    expect({ loading: s.loading, firstLoadDone: s.firstLoadDone, opening: s.opening }).toEqual({ loading: false, firstLoadDone: true, opening: false });
    stop();
  });

  test("the messages of a newer selection win; the held conversation is not asked again", async () => {
    const pending = new Map<number, (v: MessageOut[]) => void>();
    const sent: SentMessage[] = stubShell((m) =>
      m.cmd === "list_messages" ? new Promise((r) => pending.set(m.args.chatId as number, r)) : m.cmd === "list_chats" ? [chatOf(1, "A"), chatOf(2, "B")] : m.cmd === "list_contacts" ? {} : [],
    );
    const ctl = createArchiveController("u1", start);
    const stop = ctl.start();
    ctl.select(1);
    ctl.loadMessages();
    ctl.select(2);
    ctl.loadMessages();
    await settle();
    pending.get(2)!([messageOf(20, {})]);
    await settle();
    pending.get(1)!([messageOf(10, {})]);
    await settle();
    let s = ctl.store.get();
    expect({ loadedId: s.loadedId, ids: s.messages.map((m) => m.id) }).toEqual({ loadedId: 2, ids: [20] });
    expect(exportedChat(s)?.id).toBe(2);
    ctl.loadMessages();
    expect(sent.filter((m) => m.cmd === "list_messages")).toHaveLength(2);
    // While another conversation loads there is nothing to export.
    ctl.select(1);
    ctl.loadMessages();
    s = ctl.store.get();
    expect(exportedChat(s)).toBe(null);
    stop();
  });

  test.each([
    // [deleted messages of the selected conversation, deleted-only before] -> selection after
    { deletedCount: 2, before: false, selected: 1 },
    { deletedCount: 0, before: false, selected: null },
    { deletedCount: 0, before: true, selected: 1 },
  ])("the deleted-only switch with $deletedCount deleted, from $before", ({ deletedCount, before, selected }) => {
    const state: ArchiveState = { ...initialArchiveState(start), chats: [{ ...chatOf(1, "A"), deleted_count: deletedCount }], selectedId: 1, deletedOnly: before, groupId: "g" };
    const ctl = createArchiveController("u1", start, createStore(state));
    ctl.toggleDeleted();
    const s = ctl.store.get();
    expect({ deletedOnly: s.deletedOnly, groupId: s.groupId, selectedId: s.selectedId }).toEqual({ deletedOnly: !before, groupId: null, selectedId: selected });
  });
});
