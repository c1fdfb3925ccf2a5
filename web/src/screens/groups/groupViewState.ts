// The group view's state and the work that fills it: the load of the group's conversations and
// their backups' contacts, the search over all of its messages, the unlock of its locked
// backups, and "Export all".
import { attempt } from "../../bridge";
import { openDialog } from "../../bridge/dialogs";
import type { GroupConversation, LockedBackup } from "../../bridge/records";
import { announce } from "../../components/announce";
import { createSequencer } from "../../state/sequence";
import { createStore, type Store } from "../../state/store";
import type { ScrollTarget } from "../conversation/Conversation";
import { exportAllInto } from "../exports/exportAll";
import { SEARCH_PAUSE_MS, searchOutcomeText } from "../search/searchModel";
import { chatIdsByBackup, exportedText, filterConversations, groupSearchFilters, mergeHits, sameConversation, titleOf, type ContactsByBackup, type GroupHit } from "./groupModel";

export interface GroupViewState {
  conversations: GroupConversation[];
  locked: LockedBackup[];
  contacts: ContactsByBackup;
  loading: boolean;
  selected: GroupConversation | null;
  // Where the selected conversation opens (a search hit's message), none for its end.
  target: ScrollTarget | null;
  query: string;
  hits: GroupHit[];
  searching: boolean;
  // The typed passwords and the failures of the locked backups, by backup id.
  passwords: Record<string, string>;
  errors: Record<string, string>;
  unlocking: string | null;
  overlayHidden: boolean;
  exporting: boolean;
}

export const initialGroupViewState = (): GroupViewState => ({
  conversations: [],
  locked: [],
  contacts: {},
  loading: true,
  selected: null,
  target: null,
  query: "",
  hits: [],
  searching: false,
  passwords: {},
  errors: {},
  unlocking: null,
  overlayHidden: false,
  exporting: false,
});

export interface GroupViewController {
  store: Store<GroupViewState>;
  // Returns the function that ends the view: answers that come later change nothing.
  start(): () => void;
  // One load of the conversations and their contacts; a newer load wins.
  load(): Promise<void>;
  // Searches `query` after a pause; returns the function that cancels it (a newer query does).
  search(query: string): () => void;
  unlock(backupId: string): Promise<void>;
  exportAll(kind: "csv" | "txt", groupName: string): Promise<void>;
  select(c: GroupConversation, target: ScrollTarget | null): void;
  set(patch: Partial<GroupViewState> | ((s: GroupViewState) => Partial<GroupViewState>)): void;
}

export function createGroupViewController(groupId: string, store: Store<GroupViewState> = createStore(initialGroupViewState())): GroupViewController {
  const seq = createSequencer();
  let alive = true;
  const set = (patch: Partial<GroupViewState> | ((s: GroupViewState) => Partial<GroupViewState>)) =>
    store.set((s) => ({ ...s, ...(typeof patch === "function" ? patch(s) : patch) }));

  const load = async () => {
    // The contacts of an older list must not land after a newer list's.
    seq.drop("contacts");
    const r = await seq.run("conversations", () => attempt("group_conversations", { groupId }));
    if (!r.current || !alive) return;
    if (r.value.ok) {
      const list = r.value.value.conversations;
      set((s) => ({
        conversations: list,
        locked: r.value.ok ? r.value.value.locked : [],
        selected: s.selected ? (list.find((c) => sameConversation(c, s.selected!)) ?? null) : null,
      }));
      const ids = [...new Set(list.map((c) => c.backup_id))];
      const maps = await seq.run("contacts", () =>
        Promise.all(
          ids.map(async (id) => {
            const o = await attempt("list_contacts", { udid: id });
            return [id, o.ok ? o.value : {}] as const;
          }),
        ),
      );
      if (!maps.current || !alive) return;
      set({ contacts: Object.fromEntries(maps.value) });
    }
    set({ loading: false });
  };

  // Every backup searched side by side, merged once all have answered.
  const search = (query: string) => {
    const q = query.trim();
    const { conversations } = store.get();
    if (q === "" || conversations.length === 0) {
      set({ hits: [], searching: false });
      return () => {};
    }
    set({ searching: true });
    const timer = setTimeout(async () => {
      const answer = await seq.run("search", () =>
        Promise.all(
          chatIdsByBackup(conversations).map(async ([backupId, ids]) => {
            const o = await attempt("search_messages", { udid: backupId, query: q, filters: groupSearchFilters(ids) });
            return { backupId, hits: o.ok ? o.value : [], ok: o.ok };
          }),
        ),
      );
      if (!answer.current || !alive) return;
      const merged = mergeHits(answer.value);
      set({ hits: merged, searching: false });
      // A search that every backup failed shows no hits and says nothing, as in the archive browser.
      const rows = filterConversations(conversations, store.get().contacts, q).length;
      if (answer.value.some((r) => r.ok)) announce(searchOutcomeText(rows, merged.length, `No matches for "${q}" in this group.`));
    }, SEARCH_PAUSE_MS);
    return () => {
      clearTimeout(timer);
      seq.drop("search");
    };
  };

  const unlock = async (backupId: string) => {
    const s = store.get();
    const password = s.passwords[backupId] ?? "";
    if (password === "" || s.unlocking !== null) return;
    set((cur) => ({ unlocking: backupId, overlayHidden: false, errors: { ...cur.errors, [backupId]: "" } }));
    const o = await attempt("unlock_backup", { udid: backupId, password });
    if (!alive) return;
    if (!o.ok) {
      set((cur) => ({ errors: { ...cur.errors, [backupId]: "That password didn't work." }, unlocking: null }));
      return;
    }
    set((cur) => ({ passwords: Object.fromEntries(Object.entries(cur.passwords).filter(([id]) => id !== backupId)) }));
    await load();
    if (alive) set({ unlocking: null });
  };

  const exportAll = async (kind: "csv" | "txt", groupName: string) => {
    const { conversations, contacts } = store.get();
    if (conversations.length === 0) return;
    const folder = await openDialog({ directory: true, title: `Export ${groupName}` }).catch(() => null);
    if (typeof folder !== "string" || folder === "") return;
    set({ exporting: true });
    try {
      await exportAllInto({
        folder,
        format: kind,
        entries: conversations.map((c) => ({ udid: c.backup_id, chat: c.chat, title: titleOf(c, contacts), contacts: contacts[c.backup_id] ?? {} })),
        keepEmpty: true,
        doneText: (exported) => exportedText(exported, groupName),
      }).catch(() => {});
    } finally {
      if (alive) set({ exporting: false });
    }
  };

  const start = () => {
    alive = true;
    void load();
    return () => {
      alive = false;
      for (const purpose of ["conversations", "contacts", "search"]) seq.drop(purpose);
    };
  };

  const select = (c: GroupConversation, target: ScrollTarget | null) => set({ selected: c, target });

  return { store, start, load, search, unlock, exportAll, select, set };
}
