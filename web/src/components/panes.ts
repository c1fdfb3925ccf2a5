// Pane widths kept in local storage, and the page-wide lock while a pane border is dragged.
import { useCallback, useEffect, useState } from "react";
import { parsePaneWidth, readKey, writeKey } from "../storage";

export function usePersistedWidth(key: string, def: number, min: number, max: number) {
  const [width, setWidth] = useState(() => parsePaneWidth(readKey(key), def, min, max));
  useEffect(() => writeKey(key, String(width)), [key, width]);
  const set = useCallback((w: number) => setWidth(Math.min(max, Math.max(min, Math.round(w)))), [min, max]);
  return [width, set] as const;
}

// Turns text selection off and shows the col-resize cursor until the mouse button is released
// anywhere in the window.
export function lockForColumnDrag(): void {
  const body = document.body;
  const saved = { select: body.style.userSelect, cursor: body.style.cursor };
  body.style.userSelect = "none";
  body.style.cursor = "col-resize";
  const release = () => {
    body.style.userSelect = saved.select;
    body.style.cursor = saved.cursor;
    window.removeEventListener("mouseup", release, true);
  };
  window.addEventListener("mouseup", release, true);
}

// Follows a drag that a mouse press on a pane border started: `move` gets every pointer x until
// the button is released, with the column-drag lock on meanwhile.
export function dragColumn(e: { preventDefault(): void }, move: (clientX: number) => void): void {
  e.preventDefault();
  lockForColumnDrag();
  const onMove = (ev: MouseEvent) => move(ev.clientX);
  const up = () => {
    window.removeEventListener("mousemove", onMove, true);
    window.removeEventListener("mouseup", up, true);
  };
  window.addEventListener("mousemove", onMove, true);
  window.addEventListener("mouseup", up, true);
}
