// The wall clock to the second, for the cells that show a running time. Each reads it itself,
// so a tick redraws those cells alone and no table rebuilds its columns (which would remount
// every cell, and drop the focus and the tooltip of the one a reader is on).
import { useSyncExternalStore } from "react";

const TICK_MS = 1000;
const listeners = new Set<() => void>();
let now = Date.now();
let timer: number | undefined;

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  if (timer === undefined) {
    // A first reader must not start from a time taken when the last one left.
    now = Date.now();
    timer = window.setInterval(() => {
      now = Date.now();
      for (const heard of listeners) heard();
    }, TICK_MS);
  }
  return () => {
    listeners.delete(listener);
    if (listeners.size === 0) {
      window.clearInterval(timer);
      timer = undefined;
    }
  };
}

// Before a first reader subscribes, the time kept may be long gone (taken at load, or when the
// last reader left): the first render reads the clock itself rather than draw that for a frame.
const snapshot = () => {
  if (timer === undefined && Math.abs(Date.now() - now) >= TICK_MS) now = Date.now();
  return now;
};

// Milliseconds since the epoch, renewed every second while any cell reads it.
export function useSecondClock(): number {
  return useSyncExternalStore(subscribe, snapshot, snapshot);
}
