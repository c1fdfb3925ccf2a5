// Keyboard navigation of a pop-up menu whose items have role "menuitem".
import type { KeyboardEvent as ReactKeyboardEvent } from "react";

export function menuKeyDown(
  e: ReactKeyboardEvent<HTMLElement>,
  close: () => void,
  opener: HTMLElement | null,
): void {
  const items = [...e.currentTarget.querySelectorAll<HTMLElement>('[role="menuitem"]')];
  const at = items.indexOf(document.activeElement as HTMLElement);
  let next = -1;
  switch (e.key) {
    case "Escape":
      e.preventDefault();
      close();
      opener?.focus();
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
