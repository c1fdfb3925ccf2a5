import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect, test } from "vitest";
import type { Outcome } from "../../bridge";
import { deferred } from "../../testSupport";
import { createMainController, type Call, type MainController } from "../main/mainState";
import { dev } from "../main/testRecords";
import { UpdateBanner, WelcomeScreen } from "./Welcome";
import { welcomeOf } from "./welcomeState";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
beforeEach(() => {
  localStorage.clear();
  document.body.innerHTML = '<div id="host"></div>';
  root = createRoot(document.getElementById("host")!);
});
afterEach(async () => {
  await act(async () => root.unmount());
});

const button = (text: string) => [...document.querySelectorAll("button")].find((b) => b.textContent?.includes(text))!;

function controller(call: Call): MainController {
  return createMainController({
    call,
    timer: { setTimeout: () => 0, clearTimeout: () => {}, setInterval: () => 0, clearInterval: () => {} },
    visible: () => true,
  });
}

function draw(c: MainController) {
  const s = c.store.get();
  root.render(
    <>
      <UpdateBanner c={c} s={s} />
      <WelcomeScreen c={c} s={s} tree={[]} />
    </>,
  );
}

test("a running backup holds the install and the welcome's backup; no storage holds the backup with its reason", async () => {
  const c = controller((async () => ({ ok: true, value: null })) as unknown as Call);
  welcomeOf(c).set({ update: { version: "1.2.0", notes: null, date: null } });
  const anna = dev("A", { paired: true, name: "Anna" });
  c.set({ initialLoadDone: true, devices: [anna], storage: { path: "/home/u/Q", missing: false, free_bytes: 1 }, backingUp: "A" });
  await act(async () => draw(c));
  const install = button("Restart & Install");
  expect(install.disabled).toBe(true);
  expect(install.title).toBe("Finish the backup first");
  expect(button("What's new")).toBeUndefined();
  const go = button("Back Up & Archive");
  expect(go.disabled).toBe(true);
  expect(go.querySelector(".qv-stable-on")!.textContent).toBe("Backing up…");

  c.set({ backingUp: null, storage: null });
  await act(async () => draw(c));
  expect(install.disabled).toBe(false);
  expect(go.disabled).toBe(true);
  expect(go.title).toBe("Choose a folder for your archives first");
  expect(document.querySelector(".qv-welcome-unset")!.textContent).toBe("choose a folder");
  expect(button("Choose…")).toBeDefined();
});

test("the estimate of a device chosen earlier is dropped when its answer comes late", async () => {
  const answers: Record<string, ReturnType<typeof deferred<Outcome<unknown, string>>>> = { A: deferred(), B: deferred() };
  const call = (async (cmd: string, args: { udid?: string }) =>
    cmd === "estimate_backup_space" ? answers[args.udid!].promise : { ok: true, value: null }) as unknown as Call;
  const c = controller(call);
  const devices = [dev("A", { paired: true, name: "Anna" }), dev("B", { paired: true, name: "Bob" })];
  c.set({ initialLoadDone: true, devices, storage: { path: "/home/u/Q", missing: false, free_bytes: 1 } });
  await act(async () => draw(c));
  const select = document.querySelector("select:not([aria-label])") as HTMLSelectElement;
  await act(async () => {
    select.value = "B";
    select.dispatchEvent(new Event("change", { bubbles: true }));
  });
  const estimate = (bytes: number) => ({ ok: true as const, value: { device_used_bytes: bytes, free_bytes: 1, first_backup: true } });
  await act(async () => answers.B.resolve(estimate(2e9)));
  await act(async () => answers.A.resolve(estimate(50e9)));
  const text = document.querySelector(".qv-welcome-ready")!.textContent!;
  expect(text).toContain("Bob holds about 1.9 GB");
  expect(text).not.toContain("46.6 GB");
});
