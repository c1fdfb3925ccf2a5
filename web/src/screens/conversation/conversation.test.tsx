import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, expect, test, vi } from "vitest";
import type { MessageOut } from "../../bridge/records";
import { boundedCache } from "../../state/caches";
import { ConversationView } from "./Conversation";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLElement;
beforeEach(() => {
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
  delete window.webkit;
  vi.useRealTimers();
});

const message = (id: number, over: Partial<MessageOut> = {}): MessageOut => ({
  id,
  guid: `G${id}`,
  text: `message ${id}`,
  is_from_me: id % 2 === 0,
  date_ms: 1_700_000_000_000 + id * 1000,
  sender: "+15550000001",
  reaction: null,
  attachments: [],
  was_removed: false,
  is_deleted: false,
  was_edited: false,
  ...over,
});

function render(shown: MessageOut[]) {
  return act(async () =>
    root.render(
      <ConversationView
        udid="U"
        chat={null}
        shown={shown}
        contacts={{}}
        isGroup={false}
        deletedOnly={false}
        scrollTarget={null}
        onImage={() => {}}
        onContact={() => {}}
      />,
    ),
  );
}
const revealed = () => host.querySelector(".qv-messages")?.getAttribute("data-revealed");

test("an image that never finishes loading holds the view back for 3 s at most", async () => {
  vi.useFakeTimers();
  // The backend never answers the read.
  window.webkit = { messageHandlers: { qv: { postMessage: () => new Promise(() => {}) } } };
  const image = { filename: "slow.jpg", mime_type: "image/jpeg", path: "/b/slow.jpg", total_bytes: 10 };
  await render([message(1), message(2, { attachments: [image] })]);
  expect(revealed()).toBe("false");
  expect(host.textContent).toContain("Loading messages…");
  await act(async () => vi.advanceTimersByTime(2999));
  expect(revealed()).toBe("false");
  await act(async () => vi.advanceTimersByTime(1));
  expect(revealed()).toBe("true");
});

test("without media or links the view shows at once, with the newest 300 of 700 in the document", async () => {
  const shown = Array.from({ length: 700 }, (_, i) => message(i + 1));
  await render(shown);
  expect(revealed()).toBe("true");
  const rows = host.querySelectorAll("[data-message-id]");
  expect(rows.length).toBe(300);
  expect(rows[0].getAttribute("data-message-id")).toBe("401");
  const button = [...host.querySelectorAll("button")].find((b) => b.textContent === "Load earlier messages")!;
  await act(async () => button.click());
  expect(host.querySelectorAll("[data-message-id]").length).toBe(600);
  await act(async () => button.click());
  expect(host.querySelectorAll("[data-message-id]").length).toBe(700);
  expect([...host.querySelectorAll("button")].some((b) => b.textContent === "Load earlier messages")).toBe(false);
});

test("the attachment data cache keeps its size bound, dropping the least recently used", async () => {
  const cache = boundedCache<string>(10, (v) => v.length);
  const loads: string[] = [];
  const get = (k: string, v: string) => cache.get(k, async () => (loads.push(k), v));
  await get("a", "xxxx");
  await get("b", "xxxx");
  await get("a", "xxxx"); // a is now the most recent
  await get("c", "xxxx"); // 12 > 10: b goes
  expect([cache.has("a"), cache.has("b"), cache.has("c")]).toEqual([true, false, true]);
  expect(cache.totalUnits()).toBe(8);
  await get("b", "xxxx");
  expect(loads).toEqual(["a", "b", "c", "b"]);
  // One value larger than the bound stays until another arrives.
  const big = boundedCache<string>(3, (v) => v.length);
  await big.get("x", async () => "xxxxxx");
  expect(big.has("x")).toBe(true);
});
