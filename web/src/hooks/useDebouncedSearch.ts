import { useEffect, useRef, useState } from "react";

// A search box whose trimmed text takes effect delayMs after its last change; onApply runs in
// the same update (a list goes back to its first page with the new search, in one request).
// Not at mount: no text has changed yet, and a page turned within the delay must stay.
export function useDebouncedSearch(delayMs: number, onApply: () => void) {
  const [input, setInput] = useState("");
  const [applied, setApplied] = useState("");
  // The latest callback, so a caller's new closure each render never restarts the wait.
  const latestApply = useRef(onApply);
  useEffect(() => {
    latestApply.current = onApply;
  });

  const touched = useRef(false);
  useEffect(() => {
    if (!touched.current) {
      touched.current = true;
      return;
    }
    const timer = window.setTimeout(() => {
      setApplied(input.trim());
      latestApply.current();
    }, delayMs);
    return () => window.clearTimeout(timer);
  }, [input, delayMs]);

  return { input, setInput, applied };
}
