import { act, fireEvent, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { i18n as I18n } from "i18next";
import { beforeAll, describe, expect, it } from "vitest";
import { renderWithI18n } from "@/test/harness";
import { createPageI18n } from "@/test/shellI18n";
import en from "../../../public/locales/en/ffmpeg.json";
import { LogViewer } from "./LogViewer";

let i18n: I18n;

beforeAll(async () => {
  // jsdom lays nothing out: the box is 800 pixels wide and a character takes 8.
  for (const [name, size] of [["clientHeight", 440], ["clientWidth", 800], ["offsetHeight", 22]] as const)
    Object.defineProperty(HTMLElement.prototype, name, { configurable: true, get: () => size });
  Object.defineProperty(HTMLElement.prototype, "scrollWidth", {
    configurable: true,
    get(this: HTMLElement) {
      return (this.textContent ?? "").length * 8;
    },
  });
  i18n = await createPageI18n("ffmpeg", { en });
});

const copyRows = () =>
  screen.queryAllByRole("button", { name: "Copy" }).map((button) => button.closest('[data-slot="log-row"]')?.textContent);

describe("the log viewer", () => {
  it("offers Copy on the lines that do not fit, also as lines move through the rows", () => {
    const long = "x".repeat(120);
    const view = renderWithI18n(i18n, <LogViewer lines={["short", long]} />);
    expect(copyRows()).toEqual([`${long}Copy`]);

    // The same rows now hold other lines.
    view.rerender(<LogViewer lines={[long, "short"]} />);
    expect(copyRows()).toEqual([`${long}Copy`]);
    expect(screen.getAllByText(/short|x+/).map((span) => span.textContent)).toEqual([long, "short"]);

    view.rerender(<LogViewer lines={["short", "also short"]} />);
    expect(copyRows()).toEqual([]);
  });

  it("is reached with the keyboard under its name, and shows a line's text isolated, without direction controls", async () => {
    renderWithI18n(i18n, <LogViewer lines={["[stderr] /in/evil\u202Egpj.exe: Invalid data"]} />);
    const log = screen.getByRole("region", { name: en.homePage.viewer.label });
    await userEvent.tab();
    expect(log).toHaveFocus();
    const text = screen.getByText("[stderr] /in/evilgpj.exe: Invalid data");
    expect(text.tagName).toBe("BDI");
    expect(text).not.toHaveAttribute("title");
  });

  it("shows a line of 64 KiB whole in its tooltip and the start of it in the row", async () => {
    const line = `[stderr] ${"frame=1 ".repeat(8192)}the end`;
    renderWithI18n(i18n, <LogViewer lines={[line]} />);
    const text = document.querySelector('[data-slot="log-text"]') as HTMLElement;
    expect(text.textContent!.length).toBeLessThanOrEqual(4096);
    expect(line.startsWith(text.textContent!.split("…")[0])).toBe(true);
    await userEvent.hover(text);
    expect((await screen.findByRole("tooltip")).textContent).toBe(line);
  });

  // A reader on a cut line (its text or its Copy) keeps it while the log scrolls on: the row is
  // kept drawn, so the focus neither drops to the page nor jumps to another line.
  it("keeps the focused row while the view scrolls away from it", async () => {
    const long = "x".repeat(120);
    const lines = [long, ...Array.from({ length: 400 }, (_, index) => `line ${index}`)];
    renderWithI18n(i18n, <LogViewer lines={lines} />);
    const log = screen.getByRole("region", { name: en.homePage.viewer.label });
    let top = 0;
    Object.defineProperty(log, "scrollTop", { configurable: true, get: () => top, set: (value: number) => (top = value) });
    const scrollTo = (value: number) =>
      act(() => {
        top = value;
        fireEvent.scroll(log);
      });
    scrollTo(0);
    const copy = () => screen.getByRole("button", { name: "Copy" });
    const cutText = () => document.querySelector<HTMLElement>('[data-slot="log-text"][tabindex="0"]')!;
    for (const reach of [copy, cutText]) {
      const focused = reach();
      act(() => focused.focus());
      scrollTo(300 * 22);
      expect(screen.queryByText("line 0")).toBeNull();
      expect(focused.isConnected).toBe(true);
      expect(focused).toHaveFocus();
      scrollTo(0);
    }
    // Once the focus has left it, the row goes with the rest.
    act(() => log.focus());
    scrollTo(300 * 22);
    expect(screen.queryByRole("button", { name: "Copy" })).toBeNull();
  });
});
