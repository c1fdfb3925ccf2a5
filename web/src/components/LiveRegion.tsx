// Draws the page's polite status region once, visually hidden. The region stays in the page and
// only its content is replaced, as screen readers announce changes of a region they already know.
import { useStore } from "../state/store";
import { announcements } from "./announce";

export function LiveRegion() {
  const a = useStore(announcements);
  return (
    <div className="qv-live-region" role="status" aria-live="polite" aria-atomic="true">
      <span key={a.seq}>{a.text}</span>
    </div>
  );
}
