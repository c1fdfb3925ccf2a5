// The one page-wide status overlay's state: nothing, busy with a label, or done with a text.
// Any part of the interface may change it; the last call wins.
import { createStore } from "../state/store";

export type StatusState = { kind: "none" } | { kind: "busy"; label: string } | { kind: "done"; text: string };

export const statusStore = createStore<StatusState>({ kind: "none" });

export const status = {
  showBusy: (label: string) => statusStore.set({ kind: "busy", label }),
  showDone: (text: string) => statusStore.set({ kind: "done", text }),
  hide: () => statusStore.set({ kind: "none" }),
  current: () => statusStore.get(),
  subscribe: (fn: (s: StatusState) => void) => statusStore.subscribe(fn),
};
