// The page's reader of records it did not make: native replies, rows kept in local storage
// (written by an older page, or edited by hand) and the server's replies. Each record is a
// table of its fields and their kinds; a field of the wrong type takes the field's fallback,
// and a record whose key field is wrong is dropped, so no page meets a value of a type it does
// not expect.
import type { AuthTokenResponse, CurrentFfmpegVersion, SingleInstancePayload, UpdaterGuardStatus } from "./types";
import { serverInteger } from "@/lib/serverInteger";

type Kind =
  // A string; a finite number is shown as it was written (a stored version 7.1 is "7.1").
  | "text"
  // A string and nothing else (a path, a command: a number there is no older form of it).
  | "exactText"
  | "optionalText"
  | "optionalExactText"
  | "number"
  | "optionalNumber"
  // An integer by the server's rule (serverInteger): a JSON number or decimal text a double holds.
  | "integer"
  | "optionalInteger"
  | "boolean"
  // A flag the server may write in any JSON form: true, a non-zero number or a non-empty text
  // sets it, except the texts "false" and "0" (trimmed, any case), which a server writes for
  // no; an object or a list never does.
  | "truthy"
  // Any value, unread: an envelope's content, which the reader of that content reads next.
  | "value";

export interface Field {
  kind: Kind;
  // The record is dropped when this field is wrong.
  key?: boolean;
  // For a field that is wrong; else the kind's own (empty text, 0, false, null).
  fallback?: unknown;
  // The values a text field may hold; any other is wrong.
  known?: readonly string[];
}

export type RecordTable<T> = { [K in keyof T]-?: Field };

const wrong = Symbol("wrong");

const optionalOf =
  (read: (value: unknown) => unknown) =>
  (value: unknown): unknown =>
    value === null || value === undefined ? null : read(value);

const readText = (value: unknown): unknown => {
  if (typeof value === "string") return value;
  return typeof value === "number" && Number.isFinite(value) ? String(value) : wrong;
};
const readNumber = (value: unknown): unknown => (typeof value === "number" && Number.isFinite(value) ? value : wrong);
const readInteger = (value: unknown): unknown => serverInteger(value) ?? wrong;
const readExactText = (value: unknown): unknown => (typeof value === "string" ? value : wrong);

export function isTruthyFlag(value: unknown): boolean {
  if (typeof value === "boolean") return value;
  if (typeof value === "number") return value !== 0 && !Number.isNaN(value);
  if (typeof value !== "string" || value === "") return false;
  const word = value.trim().toLowerCase();
  return word !== "false" && word !== "0";
}

// One reader per kind, chosen when a table is first used rather than per value: the task log
// reads a record per line, a million lines a run.
const readers: Record<Kind, (value: unknown) => unknown> = {
  exactText: readExactText,
  text: readText,
  optionalText: optionalOf(readText),
  optionalExactText: optionalOf(readExactText),
  number: readNumber,
  optionalNumber: optionalOf(readNumber),
  integer: readInteger,
  optionalInteger: optionalOf(readInteger),
  boolean: (value) => (typeof value === "boolean" ? value : wrong),
  truthy: isTruthyFlag,
  value: (value) => value,
};

function readField(value: unknown, kind: Kind): unknown {
  return readers[kind](value);
}

const fallbackOf = (kind: Kind): unknown =>
  kind === "text" || kind === "exactText" ? "" : kind === "number" || kind === "integer" ? 0 : kind === "boolean" || kind === "truthy" ? false : null;

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

interface CompiledField {
  name: string;
  read: (value: unknown) => unknown;
  key: boolean;
  fallback: unknown;
  known: readonly string[] | undefined;
}

// Each table is made into its list of fields once; tables are constant data.
const compiledTables = new WeakMap<object, CompiledField[]>();

function compiledFields(table: object): CompiledField[] {
  let fields = compiledTables.get(table);
  if (fields === undefined) {
    fields = (Object.entries(table) as [string, Field][]).map(([name, field]) => ({
      name,
      read: readers[field.kind],
      key: field.key === true,
      fallback: field.fallback ?? fallbackOf(field.kind),
      known: field.known,
    }));
    compiledTables.set(table, fields);
  }
  return fields;
}

// Strict: a record with any field wrong is dropped (one the native ledger would refuse, and with
// it the whole batch).
export function readRecord<T>(raw: unknown, table: RecordTable<T>, mode: "lenient" | "strict" = "lenient"): T | null {
  if (!isRecord(raw)) return null;
  const fields = compiledFields(table);
  const out: Record<string, unknown> = {};
  for (let i = 0; i < fields.length; i++) {
    const field = fields[i];
    let value = field.read(raw[field.name]);
    if (value !== wrong && field.known !== undefined && !field.known.includes(value as string)) value = wrong;
    if (value !== wrong) out[field.name] = value;
    else if (field.key || mode === "strict") return null;
    else out[field.name] = field.fallback;
  }
  return out as T;
}

// One value of a kind, for a reply that is no record: the kind's fallback when it is wrong.
export function readValue(raw: unknown, kind: "text" | "exactText"): string;
export function readValue(raw: unknown, kind: "optionalText"): string | null;
export function readValue(raw: unknown, kind: "number"): number;
export function readValue(raw: unknown, kind: "optionalNumber"): number | null;
export function readValue(raw: unknown, kind: "boolean"): boolean;
export function readValue(raw: unknown, kind: "optionalInteger"): number | null;
export function readValue(raw: unknown, kind: Kind): unknown {
  const read = readField(raw, kind);
  return read === wrong ? fallbackOf(kind) : read;
}

// The texts of a list; anything else in it is left out, and anything but a list is an empty one.
export function readTextList(raw: unknown): string[] {
  return Array.isArray(raw) ? raw.filter((entry): entry is string => typeof entry === "string") : [];
}

// A record of texts (the sign-in store's keys): its text values only.
export function readTextMap(raw: unknown): Record<string, string> {
  if (!isRecord(raw)) return {};
  return Object.fromEntries(Object.entries(raw).filter((entry): entry is [string, string] => typeof entry[1] === "string"));
}

// The records of a list that read; anything but a list is an empty one.
export function readList<T>(raw: unknown, table: RecordTable<T>): T[] {
  if (!Array.isArray(raw)) return [];
  const out: T[] = [];
  for (const entry of raw) {
    const record = readRecord(entry, table);
    if (record !== null) out.push(record);
  }
  return out;
}

export const guardTable: RecordTable<UpdaterGuardStatus> = {
  shouldForceUpdate: { kind: "boolean" },
  effectiveFailCount: { kind: "number" },
  lastSuccessAtMs: { kind: "optionalNumber" },
};

export const readGuardStatus = (raw: unknown): UpdaterGuardStatus | null => readRecord(raw, guardTable);

export const tokenTable: RecordTable<AuthTokenResponse> = {
  access_token: { kind: "text", key: true },
  refresh_token: { kind: "optionalText" },
  expires_in: { kind: "optionalNumber" },
  token_type: { kind: "optionalText" },
  id_token: { kind: "optionalText" },
};

export const readTokenResponse = (raw: unknown): AuthTokenResponse | null => readRecord(raw, tokenTable);

// The running build: "unknown" where the reply names no version, an object included.
export function readCurrentVersion(raw: unknown): CurrentFfmpegVersion {
  const reply = isRecord(raw) ? raw : {};
  const version = readValue(reply.version, "optionalText") || "unknown";
  const displayVersion = readValue(reply.displayVersion, "optionalText") || version;
  const path = readValue(reply.executablePath, "optionalText");
  return { version, displayVersion, executablePath: path !== null && path.trim() !== "" ? path : null };
}

export function readSingleInstance(raw: unknown): SingleInstancePayload {
  const payload = isRecord(raw) ? raw : {};
  return { args: readTextList(payload.args), cwd: readValue(payload.cwd, "text") };
}
