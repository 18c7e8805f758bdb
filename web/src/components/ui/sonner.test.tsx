import { act, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { toast, Toaster } from "./sonner";

// A toast that shuts on its own timer must not shut under the keyboard: while the focus is on
// one of its buttons, it waits, however long the reader takes.
describe("the toaster", () => {
  beforeEach(() => vi.useFakeTimers({ shouldAdvanceTime: true }));
  afterEach(() => {
    act(() => void toast.dismiss());
    vi.useRealTimers();
  });

  it("keeps a toast while the focus is on it, and lets it go after the focus has left", async () => {
    render(
      <>
        <button type="button">Elsewhere</button>
        <Toaster />
      </>,
    );
    act(() => void toast("Ready", { duration: 1000, action: { label: "Act", onClick: () => undefined } }));
    const action = await screen.findByRole("button", { name: "Act" });
    act(() => action.focus());
    await act(async () => vi.advanceTimersByTime(10_000));
    expect(screen.queryByRole("button", { name: "Act" })).not.toBeNull();
    act(() => screen.getByRole("button", { name: "Elsewhere" }).focus());
    await act(async () => vi.advanceTimersByTime(10_000));
    expect(screen.queryByRole("button", { name: "Act" })).toBeNull();
  });
});
