// Where the keyboard focus goes when the control that held it goes away (a dismissed banner, a
// closed panel) or when a dialog opened from the application menu closes with nothing to give
// it back to: a control near where the user was, never the page body.
import { focusableIn } from "./focusTrap";

function tabbable(scope: Element): HTMLElement[] {
  return scope instanceof HTMLElement ? focusableIn(scope).filter((el) => el.tabIndex >= 0) : [];
}

// The first control after `gone` inside `within`, outside `gone` itself.
export function controlAfter(gone: Element, within: Element | null): HTMLElement | null {
  if (!within) return null;
  return tabbable(within).find((el) => !gone.contains(el) && gone.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING) ?? null;
}

// The first control of the main view (outside `except`, which is going), else the sidebar's
// selected row or its first row: where the main view says to go on when it holds nothing to act on.
export function mainViewControl(except?: Element): HTMLElement | null {
  const main = document.querySelector("main");
  return (
    (main && tabbable(main).find((el) => !except?.contains(el))) ??
    document.querySelector<HTMLElement>(".qv-sidebar button.qv-row.qv-selected, .qv-sidebar .qv-selected > button.qv-row") ??
    document.querySelector<HTMLElement>(".qv-sidebar button.qv-row:not([disabled])")
  );
}

// Focuses the first of `candidates` that is shown; false when none is.
export function focusFirst(...candidates: (HTMLElement | null | undefined)[]): boolean {
  const target = candidates.find((c) => c && c.isConnected && c.getClientRects().length > 0);
  target?.focus();
  return Boolean(target);
}

// When nothing holds the focus (a dialog opened from the menu has closed): the main view's.
export function focusMainViewIfLost(): void {
  const active = document.activeElement;
  if (active && active !== document.body) return;
  focusFirst(mainViewControl());
}
