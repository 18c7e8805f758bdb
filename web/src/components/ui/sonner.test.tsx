import { outside } from "@/i18n/shown";
import { shownTranslate } from "@/hooks/useShown";
import { act, render, screen } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createTestI18n } from "@/test/shellI18n";
import { toast, Toaster } from "./sonner";

describe("toasts", () => {
  it("translate when drawn, so one that stays follows a language switch, and isolate outside text", async () => {
    const i18n = await createTestI18n("en");
    render(
      <I18nextProvider i18n={i18n}>
        <Toaster />
      </I18nextProvider>,
    );
    act(() => {
      toast.warning(shownTranslate(i18n.t.bind(i18n)).bind(null, "force_update.title"), { duration: Infinity, description: outside("\u202Eevil\u200F.exe") });
    });
    expect(await screen.findByText("Update App")).toBeInTheDocument();
    const description = await screen.findByText("evil.exe");
    expect(description.tagName).toBe("BDI");
    await act(() => i18n.changeLanguage("zh"));
    expect(await screen.findByText("更新应用")).toBeInTheDocument();
    expect(screen.queryByText("Update App")).toBeNull();
  });
});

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
    act(() => void toast(outside("Ready"), { duration: 1000, action: { label: outside("Act"), onClick: () => undefined } }));
    const action = await screen.findByRole("button", { name: "Act" });
    act(() => action.focus());
    await act(async () => vi.advanceTimersByTime(10_000));
    expect(screen.queryByRole("button", { name: "Act" })).not.toBeNull();
    act(() => screen.getByRole("button", { name: "Elsewhere" }).focus());
    await act(async () => vi.advanceTimersByTime(10_000));
    expect(screen.queryByRole("button", { name: "Act" })).toBeNull();
  });

  it("keeps each toast's kind while it holds them: an error stays an error, a loading toast stays until it is replaced", async () => {
    render(
      <>
        <button type="button">Elsewhere</button>
        <Toaster />
      </>,
    );
    const kinds = () => [...document.querySelectorAll("[data-sonner-toast]")].map((item) => item.getAttribute("data-type")).sort();
    let loading: string | number = 0;
    act(() => {
      loading = toast.loading(outside("Installing"));
      toast.error(outside("Refused"), { duration: 1000, action: { label: outside("Retry"), onClick: () => undefined } });
    });
    const retry = await screen.findByRole("button", { name: "Retry" });
    act(() => retry.focus());
    await act(async () => vi.advanceTimersByTime(10_000));
    expect(kinds()).toEqual(["error", "loading"]);
    act(() => screen.getByRole("button", { name: "Elsewhere" }).focus());
    await act(async () => vi.advanceTimersByTime(10_000));
    // The error had its time back and went; the install goes on, and so does its toast.
    expect(kinds()).toEqual(["loading"]);
    expect(document.querySelector("[data-sonner-toast] [data-icon]")).not.toBeNull();
    act(() => void toast.success(outside("Installed"), { id: loading }));
    await vi.waitFor(() => expect(kinds()).toEqual(["success"]));
  });
});
