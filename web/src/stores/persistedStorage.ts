// Local storage for every persisted store, which never throws at the store: a full storage
// (WebKit keeps 5 MB for the page) must not break the action that changed the state. A write
// the quota refuses is tried again in the store's smaller form when it has one, else left
// out; a stored text that does not parse reads as nothing stored.
import type { PersistStorage, StorageValue } from "zustand/middleware";
import { readStoredEnvelope } from "@/bridge/envelopes";

export interface PersistedStorageOptions<S> {
  // Names the store in warnings ("Settings").
  label: string;
  // What is still worth keeping when the whole state does not fit, and what it leaves out.
  smaller?: { state: (state: S) => S; without: string };
}

export function persistedStorage<S>({ label, smaller }: PersistedStorageOptions<S>): PersistStorage<S> {
  // One warning for each kind of failure in a run of refused writes; a write that goes through
  // ends the run, so a storage that fills again later is told again.
  const warned = new Set<string>();
  const warnOnce = (what: string, error: unknown) => {
    if (warned.has(what)) return;
    warned.add(what);
    console.warn(what, error);
  };
  const write = (name: string, value: StorageValue<S>) => window.localStorage.setItem(name, JSON.stringify(value));
  return {
    getItem: (name) => {
      try {
        const text = window.localStorage.getItem(name);
        const stored = text === null ? null : readStoredEnvelope(JSON.parse(text));
        if (stored === null) return null;
        // The state is still unread here: every persisted store reads it in its merge (a lint
        // rule holds each to one), which is where its type is made.
        return { state: stored.state as S, ...(stored.version === null ? {} : { version: stored.version }) };
      } catch (error) {
        warnOnce(`${label} could not be read back:`, error);
        return null;
      }
    },
    setItem: (name, value) => {
      try {
        write(name, value);
        warned.clear();
        return;
      } catch (error) {
        warnOnce(smaller ? `${label} kept without ${smaller.without}:` : `${label} could not be kept:`, error);
      }
      if (!smaller) return;
      try {
        write(name, { ...value, state: smaller.state(value.state) });
      } catch (error) {
        warnOnce(`${label} could not be kept:`, error);
      }
    },
    removeItem: (name) => {
      try {
        window.localStorage.removeItem(name);
      } catch (error) {
        warnOnce(`${label} could not be removed:`, error);
      }
    },
  };
}
