import { cleanup, fireEvent, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { i18n as I18n } from "i18next";
import { createMemoryRouter, RouterProvider } from "react-router";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { FavoriteCommandItem } from "@/bridge/types";
import { removeDesktopAuthItem, setDesktopAuthItem } from "@/auth/desktopAuthStore";
import { useFavoriteSyncStore } from "@/stores/favoriteSyncStore";
import { FakeShell } from "@/test/fakeShell";
import { removeFakeShell, renderWithI18n } from "@/test/harness";
import { toasts } from "@/test/recordedToasts";
import { createPageI18n } from "@/test/shellI18n";
import en from "../../../public/locales/en/ffmpeg.json";
import FavoriteCommandsPage from "./FavoriteCommandsPage";
import { filterFavoriteRows, formatFavoriteTime, sortFavoriteRows } from "./favoriteCommands";
import { proposedFavoriteTitle, SaveFavoriteDialog } from "./SaveFavoriteDialog";

vi.mock("sonner", () => import("@/test/recordedToasts"));
const api = vi.hoisted(() => ({ base: "" }));
vi.mock("@/lib/apiBase", () => ({
  get apiBaseUrl() {
    return api.base;
  },
}));

let i18n: I18n;
let shell: FakeShell;
let favorites: FavoriteCommandItem[];

beforeAll(async () => {
  i18n = await createPageI18n("ffmpeg", { en });
});

const fav = (n: number, fields: Partial<FavoriteCommandItem> = {}): FavoriteCommandItem => ({
  id: `fav-${n}`,
  title: `Title ${n}`,
  description: null,
  command: `ffmpeg -i in${n}.mp4 out${n}.mp3`,
  createdAt: 1000 + n,
  updatedAt: 1_700_000_000_000 - n,
  deletedAt: null,
  syncState: "synced",
  serverVersion: null,
  updatedByDeviceId: null,
  ...fields,
});

beforeEach(() => {
  toasts.length = 0;
  favorites = Array.from({ length: 25 }, (_, i) => fav(i + 1));
  // Serves pages as the native side does: at most 200 rows a call, deleted rows gone.
  shell = FakeShell.install()
    .handle("list_favorite_commands", (args) =>
      favorites.slice(Number(args.offset), Number(args.offset) + Math.min(200, Number(args.limit))),
    )
    .handle("delete_favorite_command", (args) => {
      favorites = favorites.filter((f) => f.id !== args.id);
      return null;
    });
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  api.base = "";
  removeDesktopAuthItem("auth:desktop:access_token");
  useFavoriteSyncStore.getState().resetSyncState();
  removeFakeShell();
});

function renderPage() {
  const router = createMemoryRouter(
    [
      { path: "/favorite/commands", element: <FavoriteCommandsPage /> },
      { path: "/", element: <div data-slot="workbench" /> },
    ],
    { initialEntries: ["/favorite/commands"] },
  );
  renderWithI18n(i18n, <RouterProvider router={router} />);
  return router;
}

const shownIds = () => [...document.querySelectorAll('[data-slot="favorite-row"]')].map((r) => r.getAttribute("data-favorite-id"));
const button = (slot: string) => document.querySelector(`[data-slot="${slot}"]`) as HTMLButtonElement;
const lists = () => shell.callsOf("list_favorite_commands");

describe("the favourites page", () => {
  it("browses ten a page and enables Next only when an eleventh row came", async () => {
    renderPage();
    await waitFor(() => expect(shownIds()).toHaveLength(10));
    expect(lists()[0]).toEqual({ limit: 11, offset: 0 });
    await waitFor(() => expect(button("favorite-next")).toBeEnabled());
    expect(button("favorite-prev")).toBeDisabled();
    await userEvent.click(button("favorite-next"));
    await userEvent.click(await waitFor(() => (button("favorite-next").disabled ? null : button("favorite-next"))!));
    await waitFor(() => expect(shownIds()).toEqual(["fav-21", "fav-22", "fav-23", "fav-24", "fav-25"]));
    expect(screen.getByText("Page 3")).toBeInTheDocument();
    expect(button("favorite-next")).toBeDisabled();
  });

  it("searches every favourite, past the native side's 200 rows, after one quiet spell", async () => {
    favorites = Array.from({ length: 450 }, (_, i) => fav(i + 1, i % 30 === 29 ? { description: "Needle here" } : {}));
    renderPage();
    await waitFor(() => expect(shownIds()).toHaveLength(10));
    const before = lists().length;
    const box = document.querySelector('[data-slot="favorite-search"]') as HTMLInputElement;
    for (const text of ["n", "ne", "NEEDLE"]) fireEvent.change(box, { target: { value: text } });
    await waitFor(() => expect(button("favorite-page")).toHaveTextContent("Page 1 | Matched 15"), { timeout: 3000 });
    // One load: three pages of the native listing from offset 0.
    expect(lists().slice(before).map((a) => a.offset)).toEqual([0, 200, 400]);
    expect(shownIds()).toHaveLength(10);
    await userEvent.click(button("favorite-next"));
    await waitFor(() => expect(shownIds()).toHaveLength(5));
    // The oldest favourite, far beyond the first 200, is found as well.
    expect(shownIds().at(-1)).toBe("fav-450");
  });

  it("uses a command in the workbench, or warns when it is blank", async () => {
    favorites = [fav(1, { command: "  ffmpeg -i 'a b.mp4' out.mkv " }), fav(2, { command: "   " })];
    const router = renderPage();
    await waitFor(() => expect(shownIds()).toHaveLength(2));
    await userEvent.click(document.querySelector('[data-favorite-id="fav-2"] [data-slot="favorite-use"]')!);
    expect(toasts).toEqual(["warning:Command is empty"]);
    await userEvent.click(document.querySelector('[data-favorite-id="fav-1"] [data-slot="favorite-use"]')!);
    await waitFor(() => expect(router.state.location.pathname).toBe("/"));
    expect(new URLSearchParams(router.state.location.search).get("commandText")).toBe("ffmpeg -i 'a b.mp4' out.mkv");
  });

  it("after deleting the only row of the last page shows the page before", async () => {
    favorites = favorites.slice(0, 21);
    renderPage();
    await waitFor(() => expect(button("favorite-next")).toBeEnabled());
    await userEvent.click(button("favorite-next"));
    await waitFor(() => expect(button("favorite-next")).toBeEnabled());
    await userEvent.click(button("favorite-next"));
    await waitFor(() => expect(shownIds()).toEqual(["fav-21"]));
    await userEvent.click(button("favorite-delete"));
    await waitFor(() => expect(screen.getByText("Page 2")).toBeInTheDocument());
    await waitFor(() => expect(shownIds()).toHaveLength(10));
    expect(toasts).toEqual(["success:Deleted"]);
  });


  it("asks a signed-out user to sign in before Sync now does anything", async () => {
    renderPage();
    await waitFor(() => expect(shownIds()).toHaveLength(10));
    button("sync-now").focus();
    await userEvent.keyboard("{Enter}");
    await waitFor(() => expect(document.querySelector('[role="dialog"]')).not.toBeNull());
    expect(shell.callsOf("get_device_id")).toEqual([]);
    // Escape gives the focus back to the button that asked for the sign-in.
    await userEvent.keyboard("{Escape}");
    await waitFor(() => expect(document.querySelector('[role="dialog"]')).toBeNull());
    await waitFor(() => expect(button("sync-now")).toHaveFocus());
  });

  it("a failed sync shows its message in the Sync now toast and in the error's hover text", async () => {
    api.base = "http://127.0.0.1:9";
    setDesktopAuthItem("auth:desktop:access_token", "tok");
    shell.handle("get_device_id", () => "dev").handle("list_pending_favorite_command_sync", () => []).handle("get_favorite_command_sync_cursor", () => 0);
    vi.stubGlobal("fetch", vi.fn(async () => new Response("", { status: 403 })));
    renderPage();
    // The silent sync at showing the page fails without a toast; the line says so.
    const failed = await waitFor(() => {
      const shown = document.querySelector('[data-slot="sync-error"]');
      expect(shown).not.toBeNull();
      return shown as HTMLElement;
    });
    expect(toasts).toEqual([]);
    await userEvent.hover(failed);
    await waitFor(() => expect(screen.getByRole("tooltip").textContent).toBe("favorite sync request failed: 403"));
    await userEvent.click(button("sync-now"));
    await waitFor(() => expect(toasts).toEqual(["error:favorite sync request failed: 403"]));
  });

  it("shows why the favourites could not be read, not an empty list", async () => {
    shell.handle("list_favorite_commands", () => Promise.reject("sqlite3_prepare_v2: no such column: title"));
    renderPage();
    const failed = await waitFor(() => {
      const shown = document.querySelector('[data-slot="favorite-failed"]');
      expect(shown).not.toBeNull();
      return shown as HTMLElement;
    });
    expect(failed).toHaveTextContent(en.favoriteCommandsPage.toast.load_failed);
    expect(failed).toHaveTextContent("no such column: title");
    expect(document.querySelector('[data-slot="favorite-empty"]')).toBeNull();
  });

  it("isolates titles, descriptions and commands, drops the controls that would reverse them, shows their real ends and all of them on hover", async () => {
    // Within the command's bound, longer than any cut the page made before drawing.
    const command = `ffmpeg -i \u202Eevil.mp4 ${"-map 0 ".repeat(720)}-c copy final-take.mkv`;
    favorites = [fav(1, { title: "evil\u202Egpj.exe", description: "note\u202Etxt.", command })];
    renderPage();
    await waitFor(() => expect(shownIds()).toHaveLength(1));
    const plainCommand = command.replace("\u202E", "");
    expect(plainCommand.length).toBeGreaterThan(5000);
    for (const [column, shown, whole] of [
      ["title", "evilgpj.exe", "evilgpj.exe"],
      ["description", "notetxt.", "notetxt."],
      ["command", `${plainCommand.slice(0, 20)}...ke.mkv`, plainCommand],
    ]) {
      const cell = document.querySelector(`[data-favorite-id="fav-1"] [data-column="${column}"]`)!;
      const name = cell.querySelector('[data-slot="ellipsis-name"]') as HTMLElement;
      expect(cell.textContent).toBe(shown);
      expect(name.tagName).toBe("BDI");
      expect(name).not.toHaveAttribute("title");
      await userEvent.hover(name);
      await waitFor(() => expect(screen.getByRole("tooltip").textContent).toBe(whole));
    }
  });
});

describe("favourite helpers", () => {
  it("match, sort stably and format times", () => {
    const rows = [fav(1, { title: "b", updatedAt: 5 }), fav(2, { title: "a", updatedAt: 5, description: "HEVC" }), fav(3, { title: "c", updatedAt: 9 })];
    expect(filterFavoriteRows(rows, "hevc").map((r) => r.id)).toEqual(["fav-2"]);
    expect(filterFavoriteRows(rows, "title 1 ").map((r) => r.id)).toEqual([]);
    expect(sortFavoriteRows(rows, [{ id: "title", desc: false }]).map((r) => r.title)).toEqual(["a", "b", "c"]);
    expect(sortFavoriteRows(rows, [{ id: "updatedAt", desc: false }]).map((r) => r.id)).toEqual(["fav-1", "fav-2", "fav-3"]);
    expect([0, -1, Number.NaN, null].map((t) => formatFavoriteTime(t))).toEqual(["-", "-", "-", "-"]);
    expect(proposedFavoriteTitle("  " + "x".repeat(40), "Untitled")).toBe("x".repeat(32));
    expect(proposedFavoriteTitle(" \t", "Untitled")).toBe("Untitled");
    // An emoji across the cut is left out whole: half of it is a malformed message to the save.
    expect(proposedFavoriteTitle(`${"x".repeat(31)}\u{1F3AC} -i a.mp4`, "Untitled")).toBe("x".repeat(31));
  });

  it("the save dialog checks its fields before it sends", async () => {
    const created: unknown[] = [];
    shell.handle("create_favorite_command", (args) => {
      created.push(args.input);
      return fav(99);
    });
    const closed = vi.fn();
    const { rerender } = renderWithI18n(
      i18n,
      <SaveFavoriteDialog open onOpenChange={closed} commandText="  " initialTitle="Untitled Command" />,
    );
    await userEvent.click(button("favorite-save"));
    expect(toasts).toEqual(["warning:Command cannot be empty"]);
    rerender(<SaveFavoriteDialog open onOpenChange={closed} commandText=" ffmpeg -i a b " initialTitle="Untitled Command" />);
    fireEvent.change(document.querySelector('[data-slot="favorite-title"]')!, { target: { value: "  " } });
    await userEvent.click(button("favorite-save"));
    expect(toasts.at(-1)).toBe("warning:Please enter command title");
    expect((document.querySelector('[data-slot="favorite-title"]') as HTMLInputElement).maxLength).toBe(80);
    fireEvent.change(document.querySelector('[data-slot="favorite-title"]')!, { target: { value: " Mine " } });
    await userEvent.click(button("favorite-save"));
    await waitFor(() => expect(closed).toHaveBeenCalledWith(false));
    expect(created).toEqual([{ title: "Mine", command: "ffmpeg -i a b" }]);
    expect(toasts.at(-1)).toBe("success:Favorite saved");
  });
});
