// The group view's store against a stand-in for the shell's message handler whose answers the
// test releases in any order: which answer counts, and what a closed view keeps out.
import { afterEach, describe, expect, test } from "vitest";
import type { GroupConversation } from "../../bridge/records";
import { chatOf, stubShell, type SentMessage } from "../../testSupport";
import { createGroupViewController } from "./groupViewState";

afterEach(() => {
  delete window.webkit;
});

const conv = (backup: string, id: number, name: string): GroupConversation => ({ backup_id: backup, chat: chatOf(id, name) });
const settle = () => new Promise<void>((r) => setTimeout(r, 0));

// Every command waits until the test answers it; `answer` releases the oldest one waiting (or,
// with `newest`, the last one sent).
function pendingShell() {
  const waiting: { m: SentMessage; release: (v: unknown) => void; reject: (e: Error) => void }[] = [];
  stubShell((m) => new Promise((release, reject) => waiting.push({ m, release, reject })));
  const take = (cmd: string, newest = false) => {
    const matching = waiting.map((w, i) => (w.m.cmd === cmd ? i : -1)).filter((i) => i >= 0);
    const i = matching.length === 0 ? -1 : newest ? matching[matching.length - 1] : matching[0];
    if (i < 0) throw new Error(`nothing waits for ${cmd}`);
    return waiting.splice(i, 1)[0];
  };
  return {
    answer: async (cmd: string, value: unknown, newest = false) => {
      take(cmd, newest).release(value);
      await settle();
    },
    refuse: async (cmd: string, message: string) => {
      take(cmd).reject(new Error(message));
      await settle();
    },
    count: (cmd: string) => waiting.filter((w) => w.m.cmd === cmd).length,
  };
}

const list = (...c: GroupConversation[]) => ({ conversations: c, locked: [] });

describe("the group view's store", () => {
  test("a newer load wins over an older one answering late, its contacts too", async () => {
    const shell = pendingShell();
    const ctl = createGroupViewController("g1");
    const stop = ctl.start();
    void ctl.load();
    await settle();
    expect(shell.count("group_conversations")).toBe(2);
    // The newer list answers first, then the older one: the older is dropped.
    await shell.answer("group_conversations", list(conv("A", 1, "Ann")), true);
    await shell.answer("group_conversations", list(conv("B", 2, "Old")));
    expect(ctl.store.get().conversations.map((c) => c.chat.display_name)).toEqual(["Ann"]);
    expect(ctl.store.get().loading).toBe(true);
    await shell.answer("list_contacts", { "+1": { display_name: "A's" } });
    expect(Object.keys(ctl.store.get().contacts)).toEqual(["A"]);
    expect(ctl.store.get().loading).toBe(false);
    stop();
  });

  test("a load started while an older one reads its contacts drops those contacts", async () => {
    const shell = pendingShell();
    const ctl = createGroupViewController("g1");
    const stop = ctl.start();
    await shell.answer("group_conversations", list(conv("A", 1, "Ann")));
    void ctl.load();
    await shell.answer("list_contacts", { old: {} });
    expect(ctl.store.get().contacts).toEqual({});
    expect(ctl.store.get().loading).toBe(true);
    await shell.answer("group_conversations", list(conv("B", 2, "Ben")));
    await shell.answer("list_contacts", {});
    expect(ctl.store.get().contacts).toEqual({ B: {} });
    expect(ctl.store.get().loading).toBe(false);
    stop();
  });

  test.each([
    { name: "a refused password", ok: false, error: "That password didn't work.", reloads: 0 },
    { name: "a right password", ok: true, error: "", reloads: 1 },
  ])("unlock with $name", async ({ ok, error, reloads }) => {
    const shell = pendingShell();
    const ctl = createGroupViewController("g1");
    const stop = ctl.start();
    await shell.answer("group_conversations", { conversations: [], locked: [{ backup_id: "A", name: "Phone" }] });
    ctl.set({ passwords: { A: "pw" } });
    const done = ctl.unlock("A");
    expect(ctl.store.get().unlocking).toBe("A");
    // A second request while one runs is ignored.
    void ctl.unlock("A");
    await settle();
    expect(shell.count("unlock_backup")).toBe(1);
    if (ok) await shell.answer("unlock_backup", null);
    else await shell.refuse("unlock_backup", "bad");
    expect(shell.count("group_conversations")).toBe(reloads);
    if (ok) await shell.answer("group_conversations", list());
    await done;
    const s = ctl.store.get();
    expect(s.errors.A).toBe(error);
    expect(s.unlocking).toBe(null);
    expect(s.passwords).toEqual(ok ? {} : { A: "pw" });
    stop();
  });

  test("answers that come after the view closed change nothing", async () => {
    const shell = pendingShell();
    const ctl = createGroupViewController("g1");
    const stop = ctl.start();
    const before = ctl.store.get();
    stop();
    await shell.answer("group_conversations", list(conv("A", 1, "Ann")));
    expect(ctl.store.get()).toBe(before);
  });
});
