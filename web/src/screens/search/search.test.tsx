// The search panel mounted in jsdom with a fake backend answer and a manual timer: typing,
// chips, the hit rows' texts and the jump handed to the archive browser.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, expect, test } from "vitest";
import type { SearchFilters, SearchHit } from "../../bridge/records";
import { chatOf } from "../../testSupport";
import { manualTimer } from "../../state/debounce";
import { SearchField, SearchFiltersPanel, SearchHits, useSearchController, type HitDisplay, type Jump } from "./Search";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
afterEach(() => {
  document.body.innerHTML = "";
});

const chats = [chatOf(1, "Family", true), chatOf(2, "Ann")];
const display: HitDisplay = {
  conversationTitle: (c) => c.display_name ?? "Unknown",
  handleLabel: (h) => `<${h}>`,
  listTimeLabel: (ms) => (ms == null ? "" : "Mar 4"),
  avatar: (c) => <span className="avatar">{c ? c.id : "silhouette"}</span>,
};

function setInput(el: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  setter.call(el, value);
  el.dispatchEvent(new Event("input", { bubbles: true }));
}

test("the panel: one search per pause, hit rows, chips and the jump", async () => {
  const timer = manualTimer();
  const calls: { query: string; filters: SearchFilters }[] = [];
  const jumps: Jump[] = [];
  const answers: SearchHit[][] = [
    [
      { chat_id: 1, message_id: 10, text: "see you at Dinner tonight", date_ms: 5, is_from_me: true, sender: null },
      { chat_id: 1, message_id: 11, text: "dinner?", date_ms: 6, is_from_me: false, sender: "+1555" },
      { chat_id: 2, message_id: 12, text: "  ", date_ms: null, is_from_me: false, sender: null },
      { chat_id: 9, message_id: 13, text: "dinner", date_ms: null, is_from_me: false, sender: null },
    ],
    [],
  ];
  const search = (_u: string, query: string, filters: SearchFilters) => {
    calls.push({ query, filters });
    return Promise.resolve(answers[calls.length - 1] ?? []);
  };
  function Browser() {
    const s = useSearchController({ udid: "u1", selectedChatId: 2, deletedOnly: false }, search, timer);
    return (
      <>
        <SearchField search={s} />
        <SearchFiltersPanel search={s} hasSelection />
        <SearchHits search={s} chats={chats} display={display} onJump={(j) => jumps.push(j)} />
      </>
    );
  }
  const host = document.body.appendChild(document.createElement("div"));
  const root = createRoot(host);
  await act(async () => root.render(<Browser />));
  const input = host.querySelector<HTMLInputElement>('input[aria-label="Search conversations and messages"]')!;

  await act(async () => setInput(input, "din"));
  await act(async () => timer.advance(100));
  await act(async () => setInput(input, "dinner "));
  expect(host.textContent).toContain("Searching…");
  await act(async () => timer.advance(250));
  expect(calls).toEqual([{ query: "dinner", filters: { chat_id: null, from_ms: null, to_ms: null, content: null, include_deleted: false } }]);

  const rows = [...host.querySelectorAll<HTMLButtonElement>('button[title="Open the conversation at this message"]')];
  expect(rows.map((r) => r.querySelector(".qv-hit-title")!.textContent)).toEqual([
    "You in Family",
    "<+1555> in Family",
    "Ann",
    "Unknown",
  ]);
  expect(rows[0].querySelector("b")!.textContent).toBe("Dinner");
  expect(rows[2].querySelector(".qv-hit-text")!.textContent).toBe("Attachment");
  expect(rows[3].querySelector(".avatar")!.textContent).toBe("silhouette");
  await act(async () => rows[1].click());
  expect(jumps).toEqual([{ chatId: 1, target: { messageId: 11, query: "dinner" } }]);

  // The filters panel: "Photos" searches photos; this-conversation-only the selected chat.
  const filterButton = host.querySelector<HTMLButtonElement>('button[aria-label="Search filters"]')!;
  expect(filterButton.getAttribute("aria-pressed")).toBe("false");
  await act(async () => filterButton.click());
  const photos = host.querySelector<HTMLButtonElement>('button[title="Only find messages with photos"]')!;
  expect(host.querySelector('button[title="Only find messages with any file"]')).not.toBeNull();
  await act(async () => photos.click());
  await act(async () => host.querySelector<HTMLInputElement>('input[type="checkbox"]')!.click());
  await act(async () => timer.advance(250));
  expect(calls[1].filters).toMatchObject({ content: "photos", chat_id: 2 });
  expect(filterButton.className).toContain("qv-search-filtered");
  expect(host.textContent).not.toContain("Messages");
  await act(async () => host.querySelector<HTMLButtonElement>('button[title="Remove every search filter"]')!.click());
  expect(host.querySelector('button[title="Remove every search filter"]')).toBeNull();
  expect(input.value).toBe("dinner ");
  await act(async () => root.unmount());
  expect(timer.pending()).toBe(0);
});
