// Keeps keyboard focus inside an open modal panel and gives it back when the panel goes away.

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export function focusableIn(panel: HTMLElement): HTMLElement[] {
  return [...panel.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => el === document.activeElement || el.getClientRects().length > 0,
  );
}

// Returns the function that removes the trap.
export function trapFocus(panel: HTMLElement, cancel: () => void): () => void {
  const opener = document.activeElement as HTMLElement | null;
  const first =
    panel.querySelector<HTMLElement>("[data-autofocus]") ?? focusableIn(panel)[0] ?? panel;
  first.focus();

  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.preventDefault();
      cancel();
      return;
    }
    if (e.key !== "Tab") return;
    const items = focusableIn(panel);
    if (items.length === 0) {
      e.preventDefault();
      return;
    }
    const active = document.activeElement;
    const outside = !panel.contains(active);
    if (e.shiftKey && (active === items[0] || outside)) {
      e.preventDefault();
      items[items.length - 1].focus();
    } else if (!e.shiftKey && active === items[items.length - 1]) {
      e.preventDefault();
      items[0].focus();
    }
  };
  document.addEventListener("keydown", onKey, true);
  return () => {
    document.removeEventListener("keydown", onKey, true);
    if (opener && opener.isConnected) opener.focus();
  };
}
