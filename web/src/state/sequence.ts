// Request sequencing: when one purpose (say, the messages of the open chat) is asked again
// before the last answer came, only the newest request's answer counts; an older answer that
// arrives late is dropped instead of replacing a newer one.

export type Latest<T> = { current: true; value: T } | { current: false };

export interface Sequencer {
  // Starts a request for `purpose`. Resolves with its value while it is still the newest request
  // of that purpose, else with { current: false }; rejects with its failure only while current
  // (a stale failure is dropped too).
  run<T>(purpose: string, request: () => Promise<T>): Promise<Latest<T>>;
  // Makes every request in flight for `purpose` stale (a screen going away, a selection cleared).
  drop(purpose: string): void;
}

export function createSequencer(): Sequencer {
  const newest = new Map<string, number>();
  let counter = 0;
  return {
    async run<T>(purpose: string, request: () => Promise<T>): Promise<Latest<T>> {
      const ticket = ++counter;
      newest.set(purpose, ticket);
      const isCurrent = () => newest.get(purpose) === ticket;
      try {
        const value = await request();
        return isCurrent() ? { current: true, value } : { current: false };
      } catch (e) {
        if (isCurrent()) throw e;
        return { current: false };
      }
    },
    drop(purpose) {
      newest.set(purpose, ++counter);
    },
  };
}
