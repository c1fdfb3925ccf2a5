// The archive browser's exports of the open conversation: the print layout's meta line names a
// snapshot by its archived date as a reader sees it, never by the stamp of its id.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, expect, test } from "vitest";
import { chatOf, messageOf } from "../../testSupport";
import { useArchiveExports } from "./archiveExports";
import { initialArchiveState, type ArchiveState } from "./archiveState";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  document.body.innerHTML = "";
});

// Short month, day, year, hour and two-digit minutes in the page's own locale.
const archivedOn = (d: Date) =>
  d.toLocaleString(undefined, { month: "short", day: "numeric", year: "numeric", hour: "numeric", minute: "2-digit" });

const loaded: ArchiveState = {
  ...initialArchiveState({ initialOpening: false }),
  loading: false,
  firstLoadDone: true,
  chats: [chatOf(1, "Ann")],
  selectedId: 1,
  loadedId: 1,
  messages: [messageOf(1, { text: "hi" })],
};

async function metaLine(udid: string): Promise<string> {
  function Host() {
    return <>{useArchiveExports(udid, loaded, loaded.messages).layout}</>;
  }
  const root = createRoot(document.body.appendChild(document.createElement("div")));
  await act(async () => root.render(<Host />));
  const text = document.querySelector(".qv-print-meta")?.textContent ?? "(no meta line)";
  await act(async () => root.unmount());
  return text;
}

test.each([
  ["a snapshot", "U1@2024-01-02_030405", ` · Archived ${archivedOn(new Date(2024, 0, 2, 3, 4, 5))}`],
  ["a snapshot whose stamp is not a date", "U1@latest", " · Archived latest"],
  ["the live backup", "U1", ""],
])("%s: the meta line ends as the archived date says", async (_name, udid, tail) => {
  expect(await metaLine(udid)).toBe(`1 message${tail}`);
});
