// Keyboard navigation of a pop-up menu whose items have role "menuitem": the menu is one tab
// stop (its items carry tabIndex -1 and the arrows move between them), Escape closes it and gives
// the focus back to its opening button, and Tab closes it and moves on from that button.
import type { KeyboardEvent as ReactKeyboardEvent } from "react";

export function menuKeyDown(
  e: ReactKeyboardEvent<HTMLElement>,
  close: () => void,
  opener: HTMLElement | null,
): void {
  // A disabled button cannot take the focus: the arrows pass over it.
  const items = [...e.currentTarget.querySelectorAll<HTMLElement>('[role="menuitem"]')].filter(
    (el) => !(el as HTMLButtonElement).disabled,
  );
  const at = items.indexOf(document.activeElement as HTMLElement);
  let next: number;
  switch (e.key) {
    case "Escape":
      e.preventDefault();
      close();
      opener?.focus();
      return;
    case "Tab":
      // Not prevented: with the focus back on the opening button, the browser's own Tab goes on
      // to the element after it (Shift+Tab to the one before), as if the menu had never opened.
      opener?.focus();
      close();
      return;
    case "ArrowDown":
      next = items.length ? (at + 1) % items.length : -1;
      break;
    case "ArrowUp":
      next = items.length ? (at <= 0 ? items.length - 1 : at - 1) : -1;
      break;
    case "Home":
      next = 0;
      break;
    case "End":
      next = items.length - 1;
      break;
    default:
      return;
  }
  e.preventDefault();
  items[next]?.focus();
}
