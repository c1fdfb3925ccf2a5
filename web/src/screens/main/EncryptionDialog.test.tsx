import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect, test } from "vitest";
import { EncryptionDialog } from "./EncryptionDialog";
import type { Call } from "./mainState";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
beforeEach(() => {
  document.body.innerHTML = '<div id="host"></div>';
  root = createRoot(document.getElementById("host")!);
});
afterEach(async () => {
  await act(async () => root.unmount());
});

const field = (label: string) =>
  [...document.querySelectorAll("label")].find((l) => l.textContent?.startsWith(label))!.querySelector("input")!;
const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.includes(text))!;
function type(input: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  setter.call(input, value);
  input.dispatchEvent(new Event("input", { bubbles: true }));
}

async function open(current: boolean, set: () => Promise<unknown>) {
  const sent: unknown[] = [];
  const changed: boolean[] = [];
  const call = (async (cmd: string, args: unknown) => {
    if (cmd === "get_backup_encryption") return { ok: true, value: current };
    sent.push(args);
    return set();
  }) as unknown as Call;
  await act(async () =>
    root.render(<EncryptionDialog call={call} udid="U" name="Anna" onChanged={(e) => changed.push(e)} onClose={() => {}} />),
  );
  return { sent, changed };
}

test("turning on needs two equal passwords; Cancel is disabled while applying; a failure keeps the fields", async () => {
  let answer!: (v: unknown) => void;
  const { sent, changed } = await open(false, () => new Promise((r) => (answer = r)));
  const apply = () => button("Turn On Encryption");
  expect(apply().disabled).toBe(true);
  await act(async () => type(field("New backup password"), "pw1"));
  await act(async () => type(field("Confirm password"), "pw2"));
  expect(document.body.textContent).toContain("Passwords don't match.");
  expect(apply().disabled).toBe(true);
  await act(async () => type(field("Confirm password"), "pw1"));
  expect(apply().disabled).toBe(false);
  await act(async () => apply().click());
  expect(button("Cancel").disabled).toBe(true);
  expect(sent).toEqual([{ udid: "U", enable: true, password: "pw1" }]);
  await act(async () => answer({ ok: false, error: "Device is locked" }));
  expect(document.body.textContent).toContain("Device is locked");
  expect(field("New backup password").value).toBe("pw1");
  expect(button("Cancel").disabled).toBe(false);
  expect(changed).toEqual([]);
});

test("turning off needs the password and the tick box, and reports the new state", async () => {
  const { sent, changed } = await open(true, async () => ({ ok: true, value: null }));
  expect(document.body.textContent).toContain("currently encrypted");
  const apply = () => button("Turn Off Encryption");
  await act(async () => type(field("Current backup password"), "old"));
  expect(apply().disabled).toBe(true);
  await act(async () => (document.querySelector('input[type="checkbox"]') as HTMLInputElement).click());
  expect(apply().disabled).toBe(false);
  await act(async () => apply().click());
  expect(sent).toEqual([{ udid: "U", enable: false, password: "old" }]);
  expect(changed).toEqual([false]);
});
