import type { FfmpegModel, FfmpegVersion } from "@/bridge/types";

// Rows as the native side sends them; a test names only the fields its case turns on.
const notDownloaded = { downloadState: "not_downloaded", installed: false } as const;

export function ffmpegVersion(fields: Partial<FfmpegVersion> = {}): FfmpegVersion {
  return {
    ...notDownloaded,
    isActive: false,
    rowKey: "k",
    source: "veltro",
    os: "linux",
    version: "8.0",
    publishedAt: "2026-03-13T00:00:00Z",
    downloadUrl: "https://example.invalid/ffmpeg.tar.xz",
    arch: "x86_64",
    localPath: null,
    updatedAt: 1,
    ...fields,
  };
}

export function ffmpegModel(fields: Partial<FfmpegModel> = {}): FfmpegModel {
  return {
    ...notDownloaded,
    id: "m",
    name: "Model",
    slug: "m",
    modelType: "ASR",
    provider: "stand-in",
    description: null,
    version: null,
    downloadUrl: "https://example.invalid/m.bin",
    homepageUrl: null,
    fileName: null,
    fileSize: null,
    localPath: null,
    commandHint: null,
    updatedAt: 1,
    ...fields,
  };
}
