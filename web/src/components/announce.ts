// The page's polite status regions: what happens without moving the focus (an export's progress
// and outcome, the number of search hits) is read out by assistive technology. A modal dialog
// hides the rest of the page from it, so an announcement goes to the region of the top modal
// (each dialog frame has one) or, with none open, to the page's own.
import { createStore } from "../state/store";
import { topModalPanel } from "./focusTrap";

// `seq` changes with every announcement, so the same text said twice is read twice; `within` is
// the modal panel whose region says it, none for the page's.
export interface Announcement {
  text: string;
  seq: number;
  within: HTMLElement | null;
}

export const announcements = createStore<Announcement>({ text: "", seq: 0, within: null });

export function announce(text: string): void {
  announcements.set((a) => ({ text, seq: a.seq + 1, within: topModalPanel() }));
}

// Called when the modal `panel` has gone: its last announcement, which it may not have had the
// time to say (an export that closes its dialog as it reports), moves down to the next region.
export function handOverAnnouncement(panel: HTMLElement): void {
  const a = announcements.get();
  // The same announcement (same `seq`), said by another region.
  if (a.within === panel) announcements.set({ ...a, within: topModalPanel() });
}
