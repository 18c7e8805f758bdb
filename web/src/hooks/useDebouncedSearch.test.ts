import { act, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useDebouncedSearch } from "./useDebouncedSearch";

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("useDebouncedSearch", () => {
  it("applies nothing at mount, then the trimmed text once the box has been quiet for the delay", () => {
    const onApply = vi.fn();
    const { result } = renderHook(() => useDebouncedSearch(300, onApply));
    act(() => vi.advanceTimersByTime(1000));
    expect(onApply).not.toHaveBeenCalled();

    for (const text of ["c", "cl", " clip "]) {
      act(() => result.current.setInput(text));
      act(() => vi.advanceTimersByTime(299));
    }
    expect(result.current).toMatchObject({ input: " clip ", applied: "" });
    expect(onApply).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(result.current).toMatchObject({ input: " clip ", applied: "clip" });
    expect(onApply).toHaveBeenCalledTimes(1);
  });

  it("is not restarted by renders that bring a new callback", () => {
    const first = vi.fn();
    const second = vi.fn();
    const { result, rerender } = renderHook(({ onApply }) => useDebouncedSearch(300, onApply), {
      initialProps: { onApply: first },
    });
    act(() => result.current.setInput("a"));
    act(() => vi.advanceTimersByTime(200));
    rerender({ onApply: second });
    act(() => vi.advanceTimersByTime(100));
    expect(result.current.applied).toBe("a");
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
  });
});
