// The file-system plugin: the two read-only queries the page makes.
import { readList, readRecord, type RecordTable } from "@/bridge/records";
import { invoke } from "./core";
import type { BaseDirectory } from "./path";

export interface FsOptions {
  baseDir?: BaseDirectory;
}

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}

export interface FileInfo {
  isFile: boolean;
  isDirectory: boolean;
  isSymlink: boolean;
  size: number;
  mtime: number | null;
  atime: number | null;
  birthtime: number | null;
  readonly: boolean;
}

const dirEntryTable: RecordTable<DirEntry> = {
  name: { kind: "text", key: true },
  isDirectory: { kind: "boolean" },
  isFile: { kind: "boolean" },
  isSymlink: { kind: "boolean" },
};

const fileInfoTable: RecordTable<FileInfo> = {
  isFile: { kind: "boolean" },
  isDirectory: { kind: "boolean" },
  isSymlink: { kind: "boolean" },
  size: { kind: "number" },
  mtime: { kind: "optionalNumber" },
  atime: { kind: "optionalNumber" },
  birthtime: { kind: "optionalNumber" },
  readonly: { kind: "boolean" },
};

export async function readDir(path: string, options?: FsOptions): Promise<DirEntry[]> {
  return readList(await invoke("plugin:fs|read_dir", { path, options }), dirEntryTable);
}

// A reply that is no record reads as nothing there.
export async function stat(path: string, options?: FsOptions): Promise<FileInfo> {
  const info = readRecord(await invoke("plugin:fs|stat", { path, options }), fileInfoTable);
  return info ?? { isFile: false, isDirectory: false, isSymlink: false, size: 0, mtime: null, atime: null, birthtime: null, readonly: false };
}
