// A pop-up menu's life while open: the first item takes the focus, a press outside the menu and
// its opening button closes it (the press still reaches what it was aimed at), and when the menu
// closes with the focus inside it (an item chosen, the menu gone), the opening button gets it back.
import { useEffect, type RefObject } from "react";

export function usePopupMenu(
  open: boolean,
  close: () => void,
  menu: RefObject<HTMLElement | null>,
  opener: RefObject<HTMLElement | null>,
): void {
  useEffect(() => {
    if (!open) return;
    const list = menu.current;
    list?.querySelector<HTMLElement>('[role="menuitem"]:not([disabled])')?.focus();
    const outside = (e: MouseEvent) => {
      const t = e.target as Node;
      if (!menu.current?.contains(t) && !opener.current?.contains(t)) close();
    };
    document.addEventListener("mousedown", outside);
    const openerEl = opener.current;
    return () => {
      document.removeEventListener("mousedown", outside);
      const active = document.activeElement;
      // An item that unmounted with the focus leaves it on the body.
      if (!active || active === document.body || list?.contains(active)) openerEl?.focus();
    };
    // `close` is read when a press comes, not watched: a new function each render must not refocus.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, menu, opener]);
}
