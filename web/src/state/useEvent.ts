// Keeps a handler on a backend event while the caller is mounted: the registration's promise
// is awaited before its unlisten runs, and the latest handler is the one called.
import { useEffect, useRef } from "react";
import { listen, type EventName, type Events } from "../bridge";

export function useEvent<E extends EventName>(event: E, handler: (payload: Events[E]) => void): void {
  const current = useRef(handler);
  current.current = handler;
  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let gone = false;
    listen(event, (p) => current.current(p))
      .then((u) => {
        if (gone) u();
        else unlisten = u;
      })
      .catch(() => {});
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [event]);
}
