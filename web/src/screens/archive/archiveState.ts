// The archive browser's state and the work that fills it: the statistics, groups, conversations
// and contacts of one backup, the unlock of a locked encrypted backup, and the messages of the
// selected conversation (through the page's sequencer, so a newer selection's answer wins).
import { attempt, failureText, isLocked } from "../../bridge";
import type { BackupStats, ChatSummary, Group, MessageOut } from "../../bridge/records";
import type { Contacts } from "../../display";
import { createSequencer } from "../../state/sequence";
import { createStore, type Store } from "../../state/store";
import { summaries } from "../ai/AiPanel";
import type { ScrollTarget } from "../conversation/Conversation";

export interface ArchiveState {
  chats: ChatSummary[];
  loading: boolean;
  loadError: string | null;
  locked: boolean;
  firstLoadDone: boolean;
  contacts: Contacts;
  stats: BackupStats | null;
  groups: Group[];
  selectedId: number | null;
  // The conversation whose messages are held; while it differs from the selected one they load.
  loadedId: number | null;
  messages: MessageOut[];
  messageError: string | null;
  deletedOnly: boolean;
  groupId: string | null;
  scrollTarget: ScrollTarget | null;
  password: string;
  unlocking: boolean;
  unlockError: string | null;
  // "Opening your messages…" until the conversations are listed (or fail).
  opening: boolean;
  lightbox: string | null;
  card: number | null;
}

export interface ArchiveStart {
  soloChatId?: number;
  initialScrollTarget?: ScrollTarget;
  initialOpening: boolean;
}

export const initialArchiveState = (p: ArchiveStart): ArchiveState => ({
  chats: [],
  loading: true,
  loadError: null,
  locked: false,
  firstLoadDone: false,
  contacts: {},
  stats: null,
  groups: [],
  selectedId: p.soloChatId ?? null,
  loadedId: null,
  messages: [],
  messageError: null,
  deletedOnly: false,
  groupId: null,
  scrollTarget: p.initialScrollTarget ?? null,
  password: "",
  unlocking: false,
  unlockError: null,
  opening: p.initialOpening,
  lightbox: null,
  card: null,
});

// The selected conversation when it is in the list, else none.
export function selectedChat(s: ArchiveState): ChatSummary | null {
  return s.chats.find((c) => c.id === s.selectedId) ?? null;
}

export function messagesLoading(s: ArchiveState): boolean {
  return s.selectedId !== null && s.selectedId !== s.loadedId;
}

// Exports act on the loaded messages only, never on a half-loaded selection.
export function exportedChat(s: ArchiveState): ChatSummary | null {
  return messagesLoading(s) || s.messageError !== null ? null : selectedChat(s);
}

// The shown messages: the deleted ones in deleted-only mode, else the others.
export function shownMessages(messages: MessageOut[], deletedOnly: boolean): MessageOut[] {
  return messages.filter((m) => m.is_deleted === deletedOnly);
}

export type Patch = Partial<ArchiveState> | ((s: ArchiveState) => Partial<ArchiveState>);

export interface ArchiveController {
  store: Store<ArchiveState>;
  set(patch: Patch): void;
  // The first loads; returns the function that ends the browser (later answers change nothing).
  start(): () => void;
  // The messages of the selected conversation; the one already held is not asked again.
  loadMessages(): void;
  unlock(): Promise<void>;
  // After the group chip changed an assignment: this browser's groups, then `after`.
  reloadGroups(after: () => void): void;
  select(id: number, target?: ScrollTarget | null): void;
  toggleDeleted(): void;
  showAll(): void;
  toggleGroup(id: string): void;
  // The lightbox of an image and the card of a contact (none: closed).
  showImage(src: string | null): void;
  showContact(id: number | null): void;
}

export function createArchiveController(udid: string, p: ArchiveStart, store: Store<ArchiveState> = createStore(initialArchiveState(p))): ArchiveController {
  const seq = createSequencer();
  let alive = true;
  const set = (patch: Patch) => store.set((s) => ({ ...s, ...(typeof patch === "function" ? patch(s) : patch) }));

  const loadStats = () => {
    void attempt("backup_stats", { udid }).then((o) => alive && o.ok && set({ stats: o.value }));
  };
  const loadGroups = () => attempt("list_groups").then((o) => alive && o.ok && set({ groups: o.value }));
  const loadChats = () => {
    set({ loading: true, loadError: null });
    void attempt("list_chats", { udid }).then((o) => {
      if (!alive) return;
      if (o.ok) void summaries.loadStored(udid);
      const outcome: Partial<ArchiveState> = o.ok ? { chats: o.value, locked: false } : isLocked(o.error) ? { locked: true } : { loadError: failureText(o.error) };
      // Listed or failed, the conversations are no longer being opened.
      set({ ...outcome, loading: false, firstLoadDone: true, opening: false });
    });
  };
  // After an unlock a failure leaves the map as it was; at the start it empties it.
  const loadContacts = (keepOnFailure: boolean) => {
    void attempt("list_contacts", { udid }).then((o) => {
      if (!alive) return;
      if (o.ok) set({ contacts: o.value });
      else if (!keepOnFailure) set({ contacts: {} });
    });
  };

  const loadMessages = () => {
    const { selectedId, loadedId } = store.get();
    if (selectedId === null || selectedId === loadedId) return;
    set({ messageError: null, messages: [] });
    void seq
      .run("messages", () => attempt("list_messages", { udid, chatId: selectedId }))
      .then((r) => {
        if (!r.current || !alive) return;
        if (r.value.ok) set({ messages: r.value.value, loadedId: selectedId });
        else set({ messageError: failureText(r.value.error) });
      });
  };

  const unlock = async () => {
    const { password, unlocking } = store.get();
    if (password === "" || unlocking) return;
    set({ unlocking: true, unlockError: null });
    const o = await attempt("unlock_backup", { udid, password });
    if (!alive) return;
    if (o.ok) {
      set({ password: "", opening: true });
      loadChats();
      loadContacts(true);
      // The statistics failed while the backup was locked.
      loadStats();
    } else {
      set({ unlockError: failureText(o.error) });
    }
    set({ unlocking: false });
  };

  const start = () => {
    alive = true;
    loadStats();
    void loadGroups();
    loadChats();
    loadContacts(false);
    return () => {
      alive = false;
      seq.drop("messages");
    };
  };

  return {
    store,
    set,
    start,
    loadMessages,
    unlock,
    reloadGroups: (after) => void loadGroups().then(after),
    select: (id, target = null) => set({ selectedId: id, scrollTarget: target }),
    toggleDeleted: () =>
      set((s) => {
        const on = !s.deletedOnly;
        const chat = s.chats.find((c) => c.id === s.selectedId);
        const keep = !on || (chat !== undefined && chat.deleted_count > 0);
        return { deletedOnly: on, groupId: null, ...(keep ? {} : { selectedId: null }) };
      }),
    showAll: () => set({ groupId: null, deletedOnly: false }),
    toggleGroup: (id) => set((s) => ({ groupId: s.groupId === id ? null : id, deletedOnly: false })),
    showImage: (lightbox) => set({ lightbox }),
    showContact: (card) => set({ card }),
  };
}
