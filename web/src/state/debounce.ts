// A debounce on an injectable timer: only the last call within the pause runs. Tests pass a
// manual timer, so no test waits on the clock.

export interface Timer {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export const realTimer: Timer = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export interface Debouncer {
  // Cancels the pending call, if any, and schedules `fn` after the pause.
  schedule(fn: () => void): void;
  // Cancels the pending call, if any.
  cancel(): void;
}

export function createDebouncer(pauseMs: number, timer: Timer = realTimer): Debouncer {
  let pending: unknown = null;
  const cancel = () => {
    if (pending !== null) timer.clear(pending);
    pending = null;
  };
  return {
    schedule(fn) {
      cancel();
      pending = timer.set(() => {
        pending = null;
        fn();
      }, pauseMs);
    },
    cancel,
  };
}

// A timer driven by hand: `advance` runs, in order, every callback due within the given time.
export function manualTimer(): Timer & { advance(ms: number): void; pending(): number } {
  let now = 0;
  let next = 1;
  const due = new Map<number, { at: number; fn: () => void }>();
  return {
    set(fn, ms) {
      const id = next++;
      due.set(id, { at: now + ms, fn });
      return id;
    },
    clear(handle) {
      due.delete(handle as number);
    },
    advance(ms) {
      const until = now + ms;
      for (;;) {
        const ready = [...due.entries()].filter(([, t]) => t.at <= until).sort((a, b) => a[1].at - b[1].at || a[0] - b[0]);
        if (ready.length === 0) break;
        const [id, t] = ready[0];
        due.delete(id);
        now = t.at;
        t.fn();
      }
      now = until;
    },
    pending: () => due.size,
  };
}
