import type { ReactElement } from "react";
import { render } from "@testing-library/react";
import type { i18n as I18n } from "i18next";
import { I18nextProvider } from "react-i18next";
import { BackendBridge } from "@/bridge";
import { FakeShell } from "./fakeShell";

// As a wrapper, so a rerender keeps the texts too.
export function renderWithI18n(i18n: I18n, ui: ReactElement) {
  return render(ui, { wrapper: ({ children }) => <I18nextProvider i18n={i18n}>{children}</I18nextProvider> });
}

// After a test: the bridge forgets the listeners it holds on the fake shell, then the shell
// goes, so no later test hears this one's events.
export function removeFakeShell(): void {
  BackendBridge.getInstance().clear();
  FakeShell.uninstall();
}
