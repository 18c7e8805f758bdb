import "@testing-library/jest-dom/vitest";

// Tooltips measure their trigger; jsdom has no layout to observe.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
};
