import { act, cleanup, fireEvent, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { renderWithI18n } from "@/test/harness";
import { createPageI18n } from "@/test/shellI18n";
import { ffmpegStoreDefaults, useFfmpegStore } from "@/stores/ffmpeg_store";
import en from "../../../public/locales/en/ffmpeg.json";
import zh from "../../../public/locales/zh/ffmpeg.json";
import { RuntimeBadge } from "./RuntimeBadge";

globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
};

afterEach(() => {
  cleanup();
  useFfmpegStore.setState(ffmpegStoreDefaults);
});

describe("the runtime badge", () => {
  it("draws the flow's download progress in the language of the moment", async () => {
    const i18n = await createPageI18n("ffmpeg", { en, zh });
    useFfmpegStore.setState({ ensureStage: "downloading", ensureTargetRowKey: "r1", downloadProgress: { r1: 42 } });
    renderWithI18n(i18n, <RuntimeBadge />);
    fireEvent.focus(document.querySelector('[data-slot="runtime-badge"]')!);
    expect((await screen.findAllByText("Downloading FFmpeg 42%")).length).toBeGreaterThan(0);
    await act(() => i18n.changeLanguage("zh"));
    expect((await screen.findAllByText("正在下载 FFmpeg 42%")).length).toBeGreaterThan(0);
    act(() => useFfmpegStore.setState({ downloadProgress: { r1: 43 } }));
    expect((await screen.findAllByText("正在下载 FFmpeg 43%")).length).toBeGreaterThan(0);
  });
});
