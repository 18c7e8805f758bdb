// The path module: the user's and the application's well-known folders.
import { readValue } from "@/bridge/records";
import { invoke } from "./core";

export enum BaseDirectory {
  Audio = 1,
  Cache = 2,
  Config = 3,
  Data = 4,
  LocalData = 5,
  Document = 6,
  Download = 7,
  Picture = 8,
  Public = 9,
  Video = 10,
  Resource = 11,
  Temp = 12,
  AppConfig = 13,
  AppData = 14,
  AppLocalData = 15,
  AppCache = 16,
  AppLog = 17,
  Desktop = 18,
  Executable = 19,
  Font = 20,
  Home = 21,
  Runtime = 22,
  Template = 23,
}

export async function resolveDirectory(directory: BaseDirectory, path?: string): Promise<string> {
  return readValue(await invoke("plugin:path|resolve_directory", path === undefined ? { directory } : { directory, path }), "text");
}

export const homeDir = () => resolveDirectory(BaseDirectory.Home);
export const downloadDir = () => resolveDirectory(BaseDirectory.Download);
export const videoDir = () => resolveDirectory(BaseDirectory.Video);
export const appLocalDataDir = () => resolveDirectory(BaseDirectory.AppLocalData);
export const appLogDir = () => resolveDirectory(BaseDirectory.AppLog);
