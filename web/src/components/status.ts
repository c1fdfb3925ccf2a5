// The one page-wide status overlay's state: nothing, busy with a label, or done with a text.
// Any part of the interface may change it; the last call wins.

export type StatusState = { kind: "none" } | { kind: "busy"; label: string } | { kind: "done"; text: string };

let state: StatusState = { kind: "none" };
const subscribers = new Set<(s: StatusState) => void>();

function set(next: StatusState) {
  state = next;
  for (const s of [...subscribers]) s(state);
}

export const status = {
  showBusy: (label: string) => set({ kind: "busy", label }),
  showDone: (text: string) => set({ kind: "done", text }),
  hide: () => set({ kind: "none" }),
  current: () => state,
  subscribe(fn: (s: StatusState) => void): () => void {
    subscribers.add(fn);
    return () => subscribers.delete(fn);
  },
};
