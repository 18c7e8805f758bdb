import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { I18nextProvider } from "react-i18next";
import fc from "fast-check";
import { vi } from "vitest";
import { installFakeColorScheme, installPointerPolyfills } from "@/test/fakeMedia";
import { createTestI18n } from "@/test/shellI18n";
import { ThemeProvider } from "./ThemeProvider";
import { ThemeToggle } from "./ThemeToggle";
import { LanguageSwitcher } from "./LanguageSwitcher";

const root = document.documentElement;

function renderToggle() {
  return render(
    <ThemeProvider attribute="class" defaultTheme="system" enableSystem>
      <ThemeToggle />
    </ThemeProvider>,
  );
}

const trigger = () => document.querySelector("[data-theme-choice]") as HTMLElement;

async function choose(label: string) {
  await userEvent.click(trigger());
  await userEvent.click(await screen.findByRole("menuitem", { name: label }));
}

beforeAll(installPointerPolyfills);
beforeEach(() => {
  localStorage.clear();
  root.className = "";
  root.style.colorScheme = "";
});

describe("theme choice", () => {
  it("first start follows a dark system without storing anything", async () => {
    installFakeColorScheme(true);
    renderToggle();
    expect(root.className).toBe("dark");
    expect(root.style.colorScheme).toBe("dark");
    expect(trigger()).toHaveAttribute("data-theme-choice", "system");
    await userEvent.click(trigger());
    const items = await screen.findAllByRole("menuitem");
    expect(items.map((i) => i.textContent)).toEqual(["Light", "Dark", "System"]);
    expect(items.map((i) => i.hasAttribute("data-current"))).toEqual([false, false, true]);
    expect(localStorage.getItem("theme")).toBeNull();
  });

  it("draws its fixed English names in their own language, in the menu and on its button", async () => {
    installFakeColorScheme(false);
    renderToggle();
    expect(screen.getByRole("button", { name: "System" })).toBe(trigger());
    const name = trigger().querySelector("[lang]");
    expect([name?.textContent, name?.getAttribute("lang")]).toEqual(["System", "en"]);
    await userEvent.click(trigger());
    const items = await screen.findAllByRole("menuitem");
    expect(items.map((i) => [i.textContent, i.querySelector("[lang]")?.getAttribute("lang")])).toEqual([
      ["Light", "en"],
      ["Dark", "en"],
      ["System", "en"],
    ]);
  });

  it.each([
    ["system", "light"],
    ["dark", "dark"],
  ])("stored %s: the system turning light gives %s", (stored, after) => {
    localStorage.setItem("theme", stored);
    const media = installFakeColorScheme(true);
    renderToggle();
    expect(root.className).toBe("dark");
    act(() => media.setDark(false));
    expect(root.className).toBe(after);
    expect(root.style.colorScheme).toBe(after);
  });

  it("stores the chosen value, applies it at once and keeps it over the system's after a restart", async () => {
    installFakeColorScheme(true);
    const { unmount } = renderToggle();
    await choose("Light");
    expect(localStorage.getItem("theme")).toBe("light");
    expect(root.className).toBe("light");
    expect(root.style.colorScheme).toBe("light");
    unmount();
    root.className = "";
    renderToggle();
    expect(root.className).toBe("light");
    await choose("System");
    expect(localStorage.getItem("theme")).toBe("system");
    expect(root.className).toBe("dark");
  });

  // A stored word other than the three (an older page's, a hand-edited one) goes on the root as
  // its class, where no rule matches it: the light palette, no colour scheme, the sun, no entry
  // marked. Choosing an entry repairs it.
  it.each(["sepia", "DARK", "dark\u202E", "dark-mode"])("puts the stored word %j on the root as it is", async (stored) => {
    localStorage.setItem("theme", stored);
    installFakeColorScheme(true);
    renderToggle();
    expect(root.className).toBe(stored);
    expect(root.style.colorScheme).toBe("");
    expect(trigger().querySelector(".lucide-sun")).not.toBeNull();
    await userEvent.click(trigger());
    expect((await screen.findAllByRole("menuitem")).filter((item) => item.hasAttribute("data-current"))).toEqual([]);
    await userEvent.click(screen.getByRole("menuitem", { name: "Dark" }));
    expect(localStorage.getItem("theme")).toBe("dark");
    expect(root.className).toBe("dark");
  });

  // One that is no single class ("dark mode" made classList.add throw at every start) counts as
  // none stored: the system's theme.
  it.each(["dark mode", "", " dark", "sepia\t"])("reads the stored word %j as no choice", async (stored) => {
    localStorage.setItem("theme", stored);
    installFakeColorScheme(true);
    renderToggle();
    expect(root.className).toBe("dark");
    expect(root.style.colorScheme).toBe("dark");
    expect(trigger()).toHaveAttribute("data-theme-choice", "system");
    await choose("Light");
    expect(localStorage.getItem("theme")).toBe("light");
    expect(root.className).toBe("light");
  });

  it("puts exactly one theme class on the root, whatever is stored, and never throws", () => {
    fc.assert(
      fc.property(fc.oneof(fc.string(), fc.constantFrom("light", "dark", "system")), fc.boolean(), (stored, dark) => {
        localStorage.setItem("theme", stored);
        installFakeColorScheme(dark);
        const { unmount } = renderToggle();
        const system = dark ? "dark" : "light";
        const expected = stored === "system" ? system : stored === "light" || stored === "dark" ? stored : /^[^\t\n\f\r ]+$/.test(stored) ? stored : system;
        expect(root.classList.length).toBe(1);
        expect(root.className).toBe(expected);
        expect(root.style.colorScheme).toBe(expected === "light" || expected === "dark" ? expected : "");
        unmount();
        root.className = "";
      }),
      { numRuns: 60 },
    );
  });

  it("without local storage falls back to system and still applies a choice", async () => {
    installFakeColorScheme(false);
    const getter = vi.spyOn(window, "localStorage", "get").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    try {
      renderToggle();
      expect(trigger()).toHaveAttribute("data-theme-choice", "system");
      await choose("Dark");
      expect(root.className).toBe("dark");
    } finally {
      getter.mockRestore();
    }
  });
});

describe("LanguageSwitcher", () => {
  // The switcher in a page of the given language, its menu open.
  async function openSwitcher(language: string) {
    const i18n = await createTestI18n(language);
    render(
      <I18nextProvider i18n={i18n}>
        <LanguageSwitcher />
      </I18nextProvider>,
    );
    await userEvent.click(screen.getByRole("button", { name: "Switch Language" }));
    const items = await screen.findAllByRole("menuitem");
    return { i18n, items };
  }

  it("marks 中文 for a regional Chinese code and switches to English on selection", async () => {
    const { i18n, items } = await openSwitcher("zh-CN");
    expect(items.map((i) => [i.textContent, i.hasAttribute("data-current")])).toEqual([
      ["English", false],
      ["中文", true],
    ]);
    await userEvent.click(items[0]);
    expect(i18n.language).toBe("en");
  });

  it("names each language in its own language, whatever the page's", async () => {
    const { items } = await openSwitcher("en");
    expect(items.map((i) => [i.textContent, i.querySelector("[lang]")?.getAttribute("lang")])).toEqual([
      ["English", "en"],
      ["中文", "zh"],
    ]);
  });
});
