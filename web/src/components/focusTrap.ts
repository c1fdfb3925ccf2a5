// Keeps keyboard focus inside the top open modal and gives it back when a modal goes away.
// Open modals form one stack: only the top one takes Escape and Tab, so one Escape cancels one
// overlay. A higher layer (the page-wide status overlay) stays on top of modals opened later.

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// A radio group is one tab stop, its checked radio (each radio while none is checked), so an
// unchecked one never counts as the first or last element of a panel.
function tabStop(el: HTMLElement, panel: HTMLElement): boolean {
  if (!(el instanceof HTMLInputElement) || el.type !== "radio" || el.checked || el.name === "") return true;
  return ![...panel.querySelectorAll<HTMLInputElement>('input[type="radio"]')].some((r) => r.name === el.name && r.checked);
}

export function focusableIn(panel: HTMLElement): HTMLElement[] {
  return [...panel.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => el === document.activeElement || (el.getClientRects().length > 0 && tabStop(el, panel)),
  );
}

interface Entry {
  panel: HTMLElement;
  cancel: () => void;
  layer: number;
  // Where the focus goes back when this modal closes while on top.
  opener: HTMLElement | null;
}

// Bottom first: ordered by layer, then by opening order.
const stack: Entry[] = [];

function firstTarget(panel: HTMLElement): HTMLElement {
  return panel.querySelector<HTMLElement>("[data-autofocus]") ?? focusableIn(panel)[0] ?? panel;
}

function onKey(e: KeyboardEvent) {
  const top = stack[stack.length - 1];
  if (!top) return;
  if (e.key === "Escape") {
    e.preventDefault();
    top.cancel();
    return;
  }
  if (e.key !== "Tab") return;
  const items = focusableIn(top.panel);
  if (items.length === 0) {
    e.preventDefault();
    return;
  }
  const active = document.activeElement;
  const outside = !top.panel.contains(active);
  if (e.shiftKey && (active === items[0] || outside)) {
    e.preventDefault();
    items[items.length - 1].focus();
  } else if (!e.shiftKey && (active === items[items.length - 1] || outside)) {
    // Also from outside the panel (the focus fell to the body when a control was disabled).
    e.preventDefault();
    items[0].focus();
  }
}

// The panel of the top open modal, or none. Assistive technology reads nothing outside it.
export function topModalPanel(): HTMLElement | null {
  return stack[stack.length - 1]?.panel ?? null;
}

// The number of modals open now (for tests and for screens that must know one is up).
export function openModalCount(): number {
  return stack.length;
}

// Puts `panel` on the modal stack; on top it takes the focus (the first `data-autofocus`
// element, else the first focusable one, else the panel). Returns the function that removes it.
export function trapFocus(panel: HTMLElement, cancel: () => void, layer = 0): () => void {
  let at = stack.length;
  while (at > 0 && stack[at - 1].layer > layer) at--;
  const entry: Entry = { panel, cancel, layer, opener: document.activeElement as HTMLElement | null };
  const above = stack[at];
  if (above) {
    // Opened beneath a higher modal: leave the focus there, and have that modal hand it to this
    // one when it closes.
    entry.opener = above.opener;
    above.opener = firstTarget(panel);
  } else {
    firstTarget(panel).focus();
  }
  stack.splice(at, 0, entry);
  if (stack.length === 1) document.addEventListener("keydown", onKey, true);

  return () => {
    const i = stack.indexOf(entry);
    if (i < 0) return;
    const wasTop = i === stack.length - 1;
    stack.splice(i, 1);
    if (stack.length === 0) document.removeEventListener("keydown", onKey, true);
    const next = stack[i];
    if (next && next.opener && (!next.opener.isConnected || panel.contains(next.opener))) {
      next.opener = entry.opener;
    }
    if (!wasTop) return;
    // Focus that something outside took meanwhile (a field that mounted with autofocus while a
    // status overlay was up) stays where it is.
    const active = document.activeElement;
    if (active && active !== document.body && active.isConnected && !panel.contains(active)) return;
    if (entry.opener && entry.opener.isConnected) {
      entry.opener.focus();
      return;
    }
    const top = stack[stack.length - 1];
    if (top && !top.panel.contains(document.activeElement)) firstTarget(top.panel).focus();
  };
}
