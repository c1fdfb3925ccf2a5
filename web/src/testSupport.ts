// Helpers of the unit tests (never imported by the page): a promise settled by hand and records
// with every field filled, so a test names only the fields it is about.
import type { AttachmentOut, ChatSummary, MessageOut } from "./bridge/records";
import { announcements } from "./components/announce";

export function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export function messageOf(id: number, p: Partial<MessageOut> = {}): MessageOut {
  return {
    id,
    guid: `g${id}`,
    text: null,
    is_from_me: false,
    date_ms: null,
    sender: null,
    reaction: null,
    attachments: [],
    was_removed: false,
    is_deleted: false,
    was_edited: false,
    ...p,
  };
}

export function attachmentOf(p: Partial<AttachmentOut> = {}): AttachmentOut {
  return { filename: null, mime_type: null, path: null, total_bytes: null, ...p };
}

export function chatOf(id: number, name: string, is_group = false): ChatSummary {
  return {
    id,
    guid: `c${id}`,
    display_name: name,
    is_group,
    participants: [],
    last_message_date_ms: null,
    last_message_preview: null,
    deleted_count: 0,
    has_live_messages: true,
  };
}

export type SentMessage = { cmd: string; args: Record<string, unknown> };

// Stands in for the shell's message handler (the page's lowest transport): each command is
// answered with `answer`'s value, and an Error thrown there fails it with its message. Returns
// every message sent, in order.
export function stubShell(answer: (m: SentMessage) => unknown): SentMessage[] {
  const sent: SentMessage[] = [];
  window.webkit = {
    messageHandlers: {
      qv: {
        postMessage: async (m) => {
          sent.push(m);
          try {
            return { ok: true, value: (await answer(m)) ?? null };
          } catch (e) {
            return { ok: false, error: (e as Error).message };
          }
        },
      },
    },
  };
  return sent;
}

// What the browser does when the focused control turns disabled: the focus falls to the body.
// (jsdom keeps it on the disabled control.)
export function dropFocus(): void {
  const stand = document.body.appendChild(document.createElement("input"));
  stand.focus();
  stand.remove();
}

// Every announcement made from now on, in order (one that only moves to another region counts
// once); `stop` ends the recording.
export function recordAnnouncements(): { said: string[]; stop: () => void } {
  const said: string[] = [];
  let seq = announcements.get().seq;
  const stop = announcements.subscribe((a) => {
    if (a.seq !== seq) said.push(a.text);
    seq = a.seq;
  });
  return { said, stop };
}
