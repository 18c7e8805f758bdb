import { configure } from "@testing-library/react";
import "@testing-library/jest-dom/vitest";

// A page draws a reply as a low-priority update, which a loaded machine (the whole suite in
// parallel) may take more than the default second to reach: waits give it time, as the test
// timeout does. A wait that holds returns as soon as it does.
configure({ asyncUtilTimeout: 5000 });

// Tooltips measure their trigger; jsdom has no layout to observe.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
};
