// Gives the focus back to the control that started a long action when the action ends: a button
// disabled while it runs drops the focus to the page body, where a keyboard user would be lost.
import { useEffect, useRef, type RefObject } from "react";

// When `busy` turns false and nothing holds the focus (the body has it), `target` takes it;
// focus that the user moved elsewhere meanwhile stays there.
export function useFocusBackWhenDone(busy: boolean, target: RefObject<HTMLElement | null>): void {
  const was = useRef(busy);
  useEffect(() => {
    const ended = was.current && !busy;
    was.current = busy;
    if (!ended) return;
    const active = document.activeElement;
    if (!active || active === document.body) target.current?.focus();
  }, [busy, target]);
}
