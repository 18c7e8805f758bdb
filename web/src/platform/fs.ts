// The file-system plugin: the two read-only queries the page makes.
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

export function readDir(path: string, options?: FsOptions): Promise<DirEntry[]> {
  return invoke<DirEntry[]>("plugin:fs|read_dir", { path, options });
}

export function stat(path: string, options?: FsOptions): Promise<FileInfo> {
  return invoke<FileInfo>("plugin:fs|stat", { path, options });
}
