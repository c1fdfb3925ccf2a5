// A polite status region, visually hidden: the page's own (no `panel`) or a dialog frame's. It
// stays in place and only its content is replaced, as screen readers announce changes of a
// region they already know.
import type { RefObject } from "react";
import { useStore } from "../state/store";
import { announcements } from "./announce";

export function LiveRegion(props: { panel?: RefObject<HTMLElement | null> }) {
  const a = useStore(announcements);
  const mine = a.within === (props.panel?.current ?? null);
  return (
    <div className="qv-live-region" role="status" aria-live="polite" aria-atomic="true">
      {mine && <span key={a.seq}>{a.text}</span>}
    </div>
  );
}
