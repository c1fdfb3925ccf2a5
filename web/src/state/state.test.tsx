import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, test } from "vitest";
import { deferred } from "../testSupport";
import { createSequencer } from "./sequence";
import { createStore, useStore } from "./store";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
afterEach(() => {
  document.body.innerHTML = "";
});

describe("createStore", () => {
  test("set replaces or derives the value and tells subscribers, but not for the same value", () => {
    const store = createStore({ n: 1 });
    const seen: number[] = [];
    const off = store.subscribe((s) => seen.push(s.n));
    store.set({ n: 2 });
    store.set((s) => ({ n: s.n + 1 }));
    store.set((s) => s);
    off();
    store.set({ n: 9 });
    expect(seen).toEqual([2, 3]);
    expect(store.get()).toEqual({ n: 9 });
  });

  test("a selector hook re-renders only its readers of the part that changed", async () => {
    const store = createStore({ a: "x", b: 0 });
    const renders = { a: 0, b: 0 };
    function A() {
      renders.a++;
      return <span id="a">{useStore(store, (s) => s.a)}</span>;
    }
    function B() {
      renders.b++;
      return <span id="b">{useStore(store, (s) => s.b)}</span>;
    }
    const host = document.body.appendChild(document.createElement("div"));
    const root = createRoot(host);
    await act(async () => root.render(<><A /><B /></>));
    await act(async () => store.set((s) => ({ ...s, b: 5 })));
    expect(host.textContent).toBe("x5");
    expect(renders).toEqual({ a: 1, b: 2 });
    await act(async () => root.unmount());
  });
});

describe("createSequencer", () => {
  test("a slow older answer never replaces a newer one", async () => {
    const seq = createSequencer();
    const older = deferred<string>();
    const newer = deferred<string>();
    const shown: string[] = [];
    const show = (p: Promise<{ current: boolean; value?: string }>) =>
      p.then((r) => {
        if (r.current) shown.push(r.value!);
      });
    const first = show(seq.run("messages", () => older.promise));
    const second = show(seq.run("messages", () => newer.promise));
    newer.resolve("chat 2");
    older.resolve("chat 1");
    await Promise.all([first, second]);
    expect(shown).toEqual(["chat 2"]);
  });

  test("purposes are independent; a stale failure is dropped, a current one rejects", async () => {
    const seq = createSequencer();
    const stale = deferred<number>();
    const a = seq.run("chats", () => stale.promise);
    const b = seq.run("chats", () => Promise.reject(new Error("current failure")));
    const other = seq.run("contacts", () => Promise.resolve(1));
    stale.reject(new Error("old failure"));
    await expect(a).resolves.toEqual({ current: false });
    await expect(b).rejects.toThrow("current failure");
    await expect(other).resolves.toEqual({ current: true, value: 1 });
  });

  test("drop makes the request in flight stale", async () => {
    const seq = createSequencer();
    const pending = seq.run("search", () => Promise.resolve("hits"));
    seq.drop("search");
    await expect(pending).resolves.toEqual({ current: false });
  });
});
