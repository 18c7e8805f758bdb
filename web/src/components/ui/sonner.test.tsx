import { act, render, screen } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { describe, expect, it } from "vitest";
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
      toast.warning(() => i18n.t("update.available"), { duration: Infinity, description: "\u202Eevil\u200F.exe" });
    });
    expect(await screen.findByText("New update available")).toBeInTheDocument();
    const description = await screen.findByText("evil.exe");
    expect(description.tagName).toBe("BDI");
    await act(() => i18n.changeLanguage("zh"));
    expect(await screen.findByText("有新版本可用")).toBeInTheDocument();
    expect(screen.queryByText("New update available")).toBeNull();
  });
});
