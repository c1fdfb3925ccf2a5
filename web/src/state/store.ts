// The one store pattern of the page: a value held outside React, read by components through
// useSyncExternalStore, so every reader sees the same value in the same render.
import { useSyncExternalStore } from "react";

export interface Store<S> {
  get(): S;
  // Replaces the value (or derives it from the current one) and tells every subscriber; a value
  // identical to the current one changes nothing.
  set(next: S | ((current: S) => S)): void;
  // Returns the function that ends the subscription.
  subscribe(listener: (state: S) => void): () => void;
}

export function createStore<S>(initial: S): Store<S> {
  let state = initial;
  const listeners = new Set<(state: S) => void>();
  return {
    get: () => state,
    set(next) {
      const value = typeof next === "function" ? (next as (current: S) => S)(state) : next;
      if (Object.is(value, state)) return;
      state = value;
      for (const l of [...listeners]) l(state);
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}

// Reads a part of a store and re-renders when that part changes. The selector must return a
// value held in the state (or a primitive), not a fresh object on every call.
export function useStore<S, T = S>(store: Store<S>, selector: (state: S) => T = (s) => s as unknown as T): T {
  return useSyncExternalStore(
    store.subscribe,
    () => selector(store.get()),
    () => selector(store.get()),
  );
}
