// The edit-group dialog, its marker picker, and the group view's search, unlock and "Export all"
// against a stand-in for the shell's message handler (the lowest transport).
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { Group, GroupConversation, MessageOut, SearchHit } from "../../bridge/records";
import { chatOf, dropFocus, messageOf, recordAnnouncements, stubShell, type SentMessage } from "../../testSupport";
import { EditGroupDialog } from "./EditGroupDialog";
import { GroupChip } from "./GroupChip";
import { GroupView } from "./GroupView";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
beforeEach(() => {
  document.body.innerHTML = '<div id="host"></div>';
  root = createRoot(document.getElementById("host")!);
});
afterEach(async () => {
  await act(async () => root.unmount());
  delete window.webkit;
  vi.useRealTimers();
});

const $ = <T extends Element = HTMLElement>(sel: string) => document.querySelector<T & HTMLElement>(sel)!;
// By its label; a stable-width label holds its other labels after the shown one.
const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.trim().startsWith(text))!;
function type(input: HTMLInputElement, value: string) {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}
const settle = () => act(async () => {});

const group = (p: Partial<Group> = {}): Group => ({
  id: "g1",
  name: "Family",
  color: "#FF3B30",
  icon: null,
  note: null,
  handles: ["+15551234567"],
  group_guids: [],
  device_udids: ["A"],
  ...p,
});

describe("the edit-group dialog", () => {
  async function open(g: Group, answer: (m: SentMessage) => unknown = () => null) {
    const sent = stubShell(answer);
    const saved: number[] = [];
    await act(async () => root.render(<EditGroupDialog group={g} onClose={() => {}} onSaved={() => saved.push(1)} />));
    const updates = () => sent.filter((s) => s.cmd === "update_group").map((s) => s.args.group);
    return { sent, saved, updates };
  }
  const checked = () => [...document.querySelectorAll('[role="radio"][aria-checked="true"]')].map((r) => r.getAttribute("aria-label"));

  test("a new name alone saves the whole record with the name trimmed and an empty emoji", async () => {
    const g = group({ note: null });
    const { saved, updates } = await open(g);
    const name = $<HTMLInputElement>('input[placeholder="Group name"]');
    expect(document.activeElement).toBe(name);
    await act(async () => type(name, "   "));
    expect(button("Save").disabled).toBe(true);
    expect(button("Save").title).toBe("Enter a group name first");
    await act(async () => type(name, " Home "));
    expect(button("Save").title).toBe("Save these changes to the group");
    await act(async () => button("Save").click());
    expect(updates()).toEqual([{ ...g, name: "Home", icon: "", note: "" }]);
    expect(saved).toEqual([1]);
  });

  test("Color dot clears an emoji and the preview shows the dot", async () => {
    const { updates } = await open(group({ icon: "🎉" }));
    expect(button("Emoji").getAttribute("aria-pressed")).toBe("true");
    expect($(".qv-group-preview").textContent).toContain("🎉");
    await act(async () => button("Color dot").click());
    expect($(".qv-group-preview .qv-marker-dot")).not.toBeNull();
    expect($(".qv-group-preview").textContent).not.toContain("🎉");
    await act(async () => button("Save").click());
    expect(updates()[0]).toMatchObject({ icon: "", color: "#FF3B30" });
  });

  test.each([
    ["ff9500", ["Orange"], "#FF9500", false],
    ["#12", ["Red"], "#FF3B30", false],
    ["#123456", [], "#123456", true],
  ])("typing %j in the hex field", async (text, radios, colour, custom) => {
    const { updates } = await open(group());
    await act(async () => type($<HTMLInputElement>('input[aria-label="Hex color"]'), text));
    expect(checked()).toEqual(radios);
    expect(Boolean($(".qv-swatch-custom .qv-swatch-dot"))).toBe(custom);
    if (custom) expect($(".qv-swatch-custom").style.boxShadow).toMatch(/#123456|rgb\(18, 52, 86\)/);
    await act(async () => button("Save").click());
    expect(updates()[0]).toMatchObject({ color: colour });
  });

  test("a failed save shows the backend's text and lets the user try again", async () => {
    const { sent, saved } = await open(group(), (m) => {
      if (m.cmd === "update_group") throw new Error("Unable to write groups: disk full");
    });
    await act(async () => button("Save").click());
    const shown = sent.filter((s) => s.cmd === "plugin:dialog|message").map((s) => [s.args.message, s.args.title, s.args.kind]);
    expect(shown).toEqual([["Unable to write groups: disk full", "Couldn't save group", "error"]]);
    expect(saved).toEqual([]);
    expect(button("Save").disabled).toBe(false);
  });
});

describe("the group view", () => {
  const conv = (backup_id: string, id: number, name: string): GroupConversation => ({ backup_id, chat: { ...chatOf(id, name), participants: ["+1555"] } });
  const hit = (message_id: number, date_ms: number): SearchHit => ({ chat_id: 1, message_id, text: `dinner ${message_id}`, date_ms, is_from_me: false, sender: null });

  async function mount(answer: (m: SentMessage) => unknown) {
    const sent = stubShell(answer);
    await act(async () => root.render(<GroupView group={group()} onEditColorName={() => {}} onDeleted={() => {}} onGroupsChanged={() => {}} />));
    await settle();
    return sent;
  }

  test("one search after the pause, per backup with its chat ids and live messages only; a failing backup leaves its hits out", async () => {
    vi.useFakeTimers();
    const sent = await mount((m) => {
      if (m.cmd === "group_conversations") return { conversations: [conv("A", 1, "Ann"), conv("B@x", 1, "Ben"), conv("A", 2, "Cy")], locked: [] };
      if (m.cmd === "list_contacts") return {};
      if (m.cmd === "search_messages") {
        if (m.args.udid === "B@x") throw new Error("Unable to open the backup");
        return [hit(1, 10)];
      }
    });
    const { said, stop } = recordAnnouncements();
    const field = $<HTMLInputElement>('input[placeholder="Search this group"]');
    await act(async () => type(field, "din"));
    await act(async () => vi.advanceTimersByTime(100));
    await act(async () => type(field, " dinner "));
    expect(document.body.textContent).toContain("Searching…");
    await act(async () => vi.advanceTimersByTime(250));
    await settle();
    const searches = sent.filter((s) => s.cmd === "search_messages").map((s) => s.args);
    expect(searches).toEqual([
      { udid: "A", query: "dinner", filters: { chat_ids: [1, 2], include_deleted: false } },
      { udid: "B@x", query: "dinner", filters: { chat_ids: [1], include_deleted: false } },
    ]);
    expect([...document.querySelectorAll(".qv-hit .qv-hit-title")].map((e) => e.textContent)).toEqual(["Ann"]);
    stop();
    expect(said).toEqual(["1 message found."]);
  });

  test("two locked devices: one form each, a wrong password in the view's own words, the list once both are open", async () => {
    const open = new Set<string>();
    const locked = [
      { backup_id: "A@1", name: "Anna’s iPhone" },
      { backup_id: "B@1", name: "Work iPad" },
    ];
    await mount((m) => {
      if (m.cmd === "group_conversations") {
        const still = locked.filter((l) => !open.has(l.backup_id));
        return { conversations: still.length ? [] : [conv("A@1", 1, "Ann"), conv("B@1", 3, "Ben")], locked: still };
      }
      if (m.cmd === "list_contacts") return {};
      if (m.cmd === "unlock_backup") {
        if (m.args.password !== "pw") throw new Error("Wrong backup password.");
        open.add(m.args.udid as string);
      }
    });
    expect($(".qv-unlock h2").textContent).toBe("Encrypted Backups");
    expect(document.body.textContent).toContain("This group spans 2 encrypted devices.");
    expect(document.body.textContent).toContain("for these devices until you quit");
    const form = (id: string) => $(`form[data-backup-id="${id}"]`);
    expect([...document.querySelectorAll(".qv-unlock-form h3")].map((h) => h.textContent)).toEqual(["Anna’s iPhone", "Work iPad"]);
    const submit = (id: string) => form(id).querySelector("button")!;
    expect(submit("B@1").textContent).toContain("Unlock Work iPad");

    await act(async () => type(form("A@1").querySelector("input")!, "nope"));
    await act(async () => submit("A@1").click());
    await settle();
    expect(form("A@1").querySelector(".qv-error")!.textContent).toBe("That password didn't work.");
    expect(form("A@1").querySelector("input")!.value).toBe("nope");

    for (const id of ["A@1", "B@1"]) {
      await act(async () => type(form(id).querySelector("input")!, "pw"));
      await act(async () => submit(id).click());
      await settle();
    }
    expect(document.querySelector(".qv-unlock")).toBeNull();
    expect($(".qv-group-status").textContent).toBe("2 conversations");
    expect([...document.querySelectorAll(".qv-group-list .qv-chatrow-title")].map((e) => e.textContent)).toEqual(["Ann", "Ben"]);
  });

  test("Export all writes a file for a conversation of deleted messages only; a locked backup's failure reads as a sentence", async () => {
    const msgs: Record<string, MessageOut[]> = {
      "A:1": [messageOf(1, { text: "kept", is_from_me: true }), messageOf(2, { text: "gone", is_deleted: true })],
      "A:2": [messageOf(3, { text: "only deleted", is_deleted: true })],
    };
    let lockedNow = false;
    const sent = await mount((m) => {
      if (m.cmd === "group_conversations") return { conversations: [conv("A", 1, "Ann"), conv("A", 2, "Ann")], locked: [] };
      if (m.cmd === "list_contacts") return {};
      if (m.cmd === "plugin:dialog|open") return "/out";
      if (m.cmd === "list_messages") {
        if (lockedNow) throw new Error("__QV_ENCRYPTED_LOCKED__");
        return msgs[`${m.args.udid}:${m.args.chatId}`];
      }
    });
    const dialogs = () => sent.filter((s) => s.cmd === "plugin:dialog|message").map((s) => [s.args.title, s.args.message]);
    const exportAs = async (item: string) => {
      await act(async () => button("Export all ▾").click());
      await act(async () => button(item).click());
      await settle();
    };
    const { said, stop } = recordAnnouncements();
    await exportAs("Plain text…");
    expect(sent.filter((s) => s.cmd === "plugin:dialog|open").map((s) => [s.args.directory, s.args.title])).toEqual([[true, "Export Family"]]);
    stop();
    expect(said).toEqual(["Exporting 1 of 2…", "Exporting 2 of 2…", "Exported 2 conversations for Family."]);
    // The menu went away with the choice: its button has the focus again.
    expect(document.activeElement).toBe(button("Export all ▾"));
    expect(sent.filter((s) => s.cmd === "save_text_file").map((s) => s.args.path)).toEqual(["/out/Ann.txt", "/out/Ann (2).txt"]);
    const files = sent.filter((s) => s.cmd === "save_text_file").map((s) => s.args.contents as string);
    expect(files[0]).toMatch(/ Me: kept$/);
    expect(files[1]).toBe("");
    expect(dialogs()).toEqual([["Export complete", "Exported 2 conversations for Family."]]);

    lockedNow = true;
    await exportAs("CSV…");
    expect(dialogs()[1]).toEqual(["Export failed", "This backup is encrypted. Enter the backup password you set on your iPhone to open it."]);
    expect(button("Export all ▾").disabled).toBe(false);
  });
});

describe("the group chip", () => {
  test("New group opens a dialog of its own; a failed creation keeps it with the focus on Add & assign; Escape gives it to the chip", async () => {
    let release: (e: Error) => void = () => {};
    const sent = stubShell((m) => {
      if (m.cmd === "create_group") return new Promise((_, reject) => (release = reject));
    });
    const chat = { ...chatOf(1, "Ann"), participants: ["+1555"] };
    await act(async () => root.render(<GroupChip chat={chat} backupId="A" groups={[]} onChanged={() => {}} />));
    const chip = $<HTMLButtonElement>(".qv-group-chip");
    await act(async () => chip.click());
    const item = button("＋ New group…");
    expect(document.activeElement).toBe(item);
    await act(async () => item.click());
    expect(document.querySelector('[role="menu"]')).toBeNull();
    const dialog = $('[role="dialog"][aria-label="New group"]');
    expect(document.activeElement).toBe(dialog.querySelector('input[placeholder="Name (optional, defaults to Group)"]'));

    const add = button("Add & assign");
    add.focus();
    await act(async () => add.click());
    dropFocus();
    await act(async () => release(new Error("Disk full")));
    await settle();
    expect(sent.filter((m) => m.cmd === "plugin:dialog|message").map((m) => [m.args.title, m.args.message])).toEqual([["Couldn't create group", "Disk full"]]);
    expect(document.querySelector('[role="dialog"][aria-label="New group"]')).not.toBeNull();
    expect(document.activeElement).toBe(add);

    await act(async () => {
      add.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    });
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(document.activeElement).toBe(chip);
  });
});
