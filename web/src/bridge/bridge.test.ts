import { afterEach, describe, expect, test } from "vitest";
import { attempt, failureText, invoke, isLocked, listen } from "./index";

// Stands in for the shell's message handler: the lowest transport, nothing above it.
type Reply = { ok: true; value: unknown } | { ok: false; error: unknown };
function shell(answer: (cmd: string, args: Record<string, unknown>) => Reply) {
  const sent: { cmd: string; args: Record<string, unknown> }[] = [];
  window.webkit = {
    messageHandlers: {
      qv: {
        postMessage: async (m) => {
          sent.push(m);
          return answer(m.cmd, m.args);
        },
      },
    },
  };
  return sent;
}
afterEach(() => {
  delete window.webkit;
});

const LOCKED = "__QV_ENCRYPTED_LOCKED__";

describe("invoke and attempt", () => {
  test("send the name and the arguments as given, an empty object when there are none", async () => {
    const sent = shell((cmd) => ({ ok: true, value: cmd === "list_chats" ? [] : { name: "Quillvault", version: "1" } }));
    expect(await invoke("app_info")).toEqual({ name: "Quillvault", version: "1" });
    expect(await invoke("list_chats", { udid: "abc" })).toEqual([]);
    expect(sent).toEqual([
      { cmd: "app_info", args: {} },
      { cmd: "list_chats", args: { udid: "abc" } },
    ]);
  });

  test.each([
    ["a message string", "That backup could not be found.", "That backup could not be found."],
    [
      "a BackupError record",
      { kind: "Cancelled", message: "Backup cancelled.", retryable: false },
      { kind: "Cancelled", message: "Backup cancelled.", retryable: false },
    ],
    ["anything else, as text", 42, "42"],
  ])("a failure that is %s stays a typed value", async (_, raw, want) => {
    shell(() => ({ ok: false, error: raw }));
    expect(await attempt("run_backup", { udid: "d1" })).toEqual({ ok: false, error: want });
    await expect(invoke("run_backup", { udid: "d1" })).rejects.toEqual(want);
  });

  test("a transport that throws becomes a failure, not an unknown", async () => {
    window.webkit = { messageHandlers: { qv: { postMessage: () => Promise.reject(new Error("gone")) } } };
    expect(await attempt("list_archives")).toEqual({ ok: false, error: "gone" });
  });

  test("without the shell the page gets a failure text", async () => {
    expect(await attempt("list_archives")).toEqual({ ok: false, error: "The shell bridge is not available" });
  });
});

describe("the locked sentinel", () => {
  test.each([
    [LOCKED, true],
    [LOCKED + " ", false],
    ["__qv_encrypted_locked__", false],
    [{ kind: "Unknown", message: LOCKED, retryable: true }, false],
    [null, false],
  ])("isLocked(%j) is %s", (v, want) => expect(isLocked(v)).toBe(want));

  test("is never shown as it comes; other failures show their text", () => {
    expect(failureText(LOCKED)).not.toContain("__QV");
    expect(failureText(LOCKED)).toMatch(/encrypted/);
    expect(failureText("Unable to open sms.db: x")).toBe("Unable to open sms.db: x");
    expect(failureText({ kind: "DiskFull", message: "The disk is full.", retryable: false })).toBe("The disk is full.");
  });
});

test("listen hands each payload of its event to the handler until unlistened", async () => {
  let nextId = 7;
  const sent = shell((cmd) => ({ ok: true, value: cmd === "plugin:event|listen" ? nextId++ : null }));
  const seen: unknown[] = [];
  const off = await listen("backup-note", (p) => seen.push(p.message));
  window.__qvDeliver!("backup-note", JSON.stringify({ message: "Enter the passcode" }));
  window.__qvDeliver!("backup-phase", JSON.stringify("archiving"));
  window.__qvDeliver!("backup-note", "{not json");
  off();
  off();
  window.__qvDeliver!("backup-note", JSON.stringify({ message: "late" }));
  expect(seen).toEqual(["Enter the passcode"]);
  expect(sent.map((m) => m.cmd)).toEqual(["plugin:event|listen", "plugin:event|unlisten"]);
  expect(sent[1].args).toEqual({ event: "backup-note", id: 7 });
});
