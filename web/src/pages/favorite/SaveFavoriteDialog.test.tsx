import { screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { i18n as I18n } from "i18next";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "@/test/fakeShell";
import { removeFakeShell, renderWithI18n } from "@/test/harness";
import { toasts } from "@/test/recordedToasts";
import { createPageI18n } from "@/test/shellI18n";
import en from "../../../public/locales/en/ffmpeg.json";
import zh from "../../../public/locales/zh/ffmpeg.json";
import { favoriteBounds, SaveFavoriteDialog } from "./SaveFavoriteDialog";

vi.mock("sonner", () => import("@/test/recordedToasts"));

let i18n: I18n;
let shell: FakeShell;
beforeAll(async () => {
  i18n = await createPageI18n("ffmpeg", { en, zh });
});
beforeEach(() => {
  toasts.length = 0;
  shell = FakeShell.install().handle("create_favorite_command", () => null);
});
afterEach(async () => {
  removeFakeShell();
  await i18n.changeLanguage("en");
});

const field = (slot: string) => document.querySelector(`[data-slot="${slot}"]`) as HTMLInputElement | HTMLTextAreaElement;

// Every bound the native side keeps for a favourite is kept by the dialog first, in the page's
// own words: the native refusal is English in every language.
describe("the save dialog keeps the native bounds", () => {
  it.each([
    ["title", "favorite-title", favoriteBounds.title],
    ["description", "favorite-description", favoriteBounds.description],
  ])("the %s field takes no more than the native side keeps, and says so", async (_name, slot, max) => {
    await i18n.changeLanguage("zh");
    renderWithI18n(i18n, <SaveFavoriteDialog open onOpenChange={() => undefined} commandText="ffmpeg -i a b" initialTitle="" />);
    await userEvent.clear(field(slot));
    await userEvent.click(field(slot));
    await userEvent.paste("路".repeat(max + 1));
    expect(field(slot).value).toHaveLength(max);
    expect(screen.getByText(`最多 ${max} 个字符`)).toBeInTheDocument();
  });

  it.each([
    ["at the bound", favoriteBounds.command, true],
    ["past the bound", favoriteBounds.command + 1, false],
  ])("a command %s: saved only within it, with the page's text past it", async (_name, length, saves) => {
    await i18n.changeLanguage("zh");
    const closed = vi.fn();
    renderWithI18n(i18n, <SaveFavoriteDialog open onOpenChange={closed} commandText={` ${"x".repeat(length)} `} initialTitle="t" />);
    const save = field("favorite-save") as unknown as HTMLButtonElement;
    const note = document.querySelector('[data-slot="favorite-command-too-long"]');
    if (saves) {
      expect(note).toBeNull();
      await userEvent.click(save);
      await waitFor(() => expect(closed).toHaveBeenCalledWith(false));
      expect(shell.callsOf("create_favorite_command")).toHaveLength(1);
    } else {
      expect(note?.textContent).toBe(`命令长 ${length} 个字符，收藏最多保存 ${favoriteBounds.command} 个字符，请缩短后再收藏。`);
      expect(save).toBeDisabled();
      expect(shell.callsOf("create_favorite_command")).toEqual([]);
    }
  });
});

describe("the save dialog and the keyboard", () => {
  it("opens in its title, with the proposal selected, and Enter there saves", async () => {
    const closed = vi.fn();
    renderWithI18n(i18n, <SaveFavoriteDialog open onOpenChange={closed} commandText="ffmpeg -i a b" initialTitle="ffmpeg -i a" />);
    const title = field("favorite-title") as HTMLInputElement;
    await waitFor(() => expect(title).toHaveFocus());
    expect([title.selectionStart, title.selectionEnd]).toEqual([0, "ffmpeg -i a".length]);
    await userEvent.keyboard("Mine{Enter}");
    await waitFor(() => expect(closed).toHaveBeenCalledWith(false));
    expect(shell.callsOf("create_favorite_command")).toEqual([{ input: { title: "Mine", command: "ffmpeg -i a b" } }]);
  });
});
