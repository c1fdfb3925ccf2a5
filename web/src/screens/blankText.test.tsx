// Texts made only of the marks iOS leaves where attachments sat (U+FFFC) count as blank wherever a
// blank text has a placeholder: the search hit's "Attachment", the group chat row's "Group chat",
// no preview line under a one-to-one row or a group view row.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, test } from "vitest";
import type { ChatSummary, SearchHit } from "../bridge/records";
import { chatOf, stubShell } from "../testSupport";
import { ChatList } from "./conversation/ChatList";
import { GroupView } from "./groups/GroupView";
import { SearchHitRow, type HitDisplay } from "./search/Search";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLElement;
beforeEach(() => {
  host = document.body.appendChild(document.createElement("div"));
  root = createRoot(host);
});
afterEach(async () => {
  await act(async () => root.unmount());
  document.body.innerHTML = "";
  delete window.webkit;
});

const display: HitDisplay = {
  conversationTitle: (c) => c.display_name ?? "Unknown",
  handleLabel: (h) => h,
  listTimeLabel: () => "",
  avatar: () => null,
};

// [stored text, what the second line of a hit shows, what a row's preview line shows (null: none)]
const CASES: [string, string, string | null][] = [
  ["", "Attachment", null],
  ["  ", "Attachment", null],
  ["\uFFFC", "Attachment", null],
  [" \uFFFC\uFFFC ", "Attachment", null],
  ["\uFFFC\n\uFFFC", "Attachment", null],
  ["\uFFFC see you", "see you", "see you"],
];

describe.each(CASES)("text %j", (text, hitLine, previewLine) => {
  test("the search hit row", async () => {
    const hit: SearchHit = { chat_id: 1, message_id: 5, text, date_ms: null, is_from_me: false, sender: null };
    await act(async () =>
      root.render(<SearchHitRow hit={hit} chat={chatOf(1, "Ann")} query="" display={display} onSelect={() => {}} />),
    );
    expect(host.querySelector(".qv-hit-text")!.textContent).toBe(hitLine);
    expect(host.querySelector(".qv-hit-attachment") !== null).toBe(hitLine === "Attachment");
  });

  test("the chat list rows", async () => {
    const rows: ChatSummary[] = [
      { ...chatOf(1, "Ann"), last_message_preview: text },
      { ...chatOf(2, "Family", true), last_message_preview: text },
    ];
    await act(async () =>
      root.render(
        <ChatList
          udid="u1"
          chats={rows}
          rows={rows}
          contacts={{}}
          groups={[]}
          stats={null}
          loading={false}
          loadError={null}
          selectedId={null}
          deletedOnly={false}
          groupId={null}
          searchField={null}
          searchPanel={null}
          hits={null}
          chatsHeading={false}
          emptyText={null}
          onSelect={() => {}}
          onAll={() => {}}
          onDeleted={() => {}}
          onGroup={() => {}}
        />,
      ),
    );
    const preview = (id: number) => host.querySelector(`[data-chat-id="${id}"] .qv-chatrow-preview`)?.textContent ?? null;
    expect(preview(1)).toBe(previewLine);
    expect(preview(2)).toBe(previewLine ?? "Group chat");
  });

  test("the group view's conversation row", async () => {
    stubShell((m) => {
      if (m.cmd === "group_conversations") {
        return { conversations: [{ backup_id: "A", chat: { ...chatOf(1, "Ann"), last_message_preview: text } }], locked: [] };
      }
      if (m.cmd === "list_contacts") return {};
    });
    const group = { id: "g1", name: "G", color: "#FF3B30", icon: "", note: "", handles: [], group_guids: [], device_udids: [] };
    await act(async () => root.render(<GroupView group={group} onEditColorName={() => {}} onDeleted={() => {}} onGroupsChanged={() => {}} />));
    await act(async () => {});
    expect(host.querySelector(".qv-group-list .qv-chatrow-title")!.textContent).toBe("Ann");
    expect(host.querySelector(".qv-group-list .qv-chatrow-preview")?.textContent ?? null).toBe(previewLine);
  });
});
