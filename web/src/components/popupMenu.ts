// A pop-up menu's life while open: the first item takes the focus, and a press outside the menu
// and its opening button closes it.
import { useEffect, type RefObject } from "react";

export function usePopupMenu(
  open: boolean,
  close: () => void,
  menu: RefObject<HTMLElement | null>,
  opener: RefObject<HTMLElement | null>,
): void {
  useEffect(() => {
    if (!open) return;
    menu.current?.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
    const outside = (e: MouseEvent) => {
      const t = e.target as Node;
      if (!menu.current?.contains(t) && !opener.current?.contains(t)) close();
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
    // `close` is read when a press comes, not watched: a new function each render must not refocus.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, menu, opener]);
}
