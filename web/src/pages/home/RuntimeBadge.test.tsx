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
  const tooltipLines = async () => {
    fireEvent.focus(document.querySelector('[data-slot="runtime-badge"]')!);
    const tip = await screen.findByRole("tooltip");
    return [...tip.querySelectorAll('[data-slot="outside-text"]')].map((line) => line.textContent);
  };

  it.each([
    // The store's message says what the stage is doing, in either language.
    ["error", "no usable remote FFmpeg version", "en", ["failed", "no usable remote FFmpeg version"]],
    ["error", "download failed: disk full", "zh", ["FFmpeg 初始化失败", "download failed: disk full"]],
    ["downloading", "正在下载 FFmpeg 42%", "en", ["Downloading", "正在下载 FFmpeg 42%"]],
    // A blank message gives way to the stage's own text.
    ["checking", "  ", "en", ["Checking...", "Checking FFmpeg environment..."]],
    ["error", "", "zh", ["FFmpeg 初始化失败", "FFmpeg 初始化失败"]],
  ] as const)("in %s with the message %j (%s) shows %j", async (stage, message, language, lines) => {
    const i18n = await createPageI18n("ffmpeg", { en, zh });
    await i18n.changeLanguage(language);
    useFfmpegStore.setState({ ensureStage: stage, ensureMessage: message });
    renderWithI18n(i18n, <RuntimeBadge />);
    expect(await tooltipLines()).toEqual(lines);
  });

  it("follows the store's message as it changes", async () => {
    const i18n = await createPageI18n("ffmpeg", { en, zh });
    useFfmpegStore.setState({ ensureStage: "downloading", ensureTargetRowKey: "r1", ensureMessage: "正在下载 FFmpeg 42%" });
    renderWithI18n(i18n, <RuntimeBadge />);
    expect((await tooltipLines())[1]).toBe("正在下载 FFmpeg 42%");
    act(() => useFfmpegStore.setState({ ensureMessage: "正在下载 FFmpeg 43%" }));
    expect(await screen.findByText("正在下载 FFmpeg 43%")).toBeInTheDocument();
  });
});
