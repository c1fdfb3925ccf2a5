// The page's one polite status region: what happens without moving the focus (an export's
// progress and outcome, the number of search hits) is read out by assistive technology.
import { createStore } from "../state/store";

// `seq` changes with every announcement, so the same text said twice is read twice.
export const announcements = createStore<{ text: string; seq: number }>({ text: "", seq: 0 });

export function announce(text: string): void {
  announcements.set((a) => ({ text, seq: a.seq + 1 }));
}
