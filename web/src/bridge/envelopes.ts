// Readers of what wraps a record, built on the records reader: the server's answer envelope,
// a persisted store's envelope, and a stored state read over the current one. None of them is
// needed before the first page, so they stay out of the start-up code.
import { isRecord, readList, readRecord, readTextList, type Field, type RecordTable } from "./records";

// What the maker's server wraps each answer in: a code (0 for done), its own words, the content.
export interface ServerEnvelope {
  code: number | null;
  message: string;
  data: unknown;
}

const serverEnvelopeTable: RecordTable<ServerEnvelope> = {
  code: { kind: "optionalNumber" },
  message: { kind: "exactText" },
  data: { kind: "value" },
};

export const readServerEnvelope = (raw: unknown): ServerEnvelope => readRecord(raw, serverEnvelopeTable) ?? { code: null, message: "", data: undefined };

// What a persisted store wrote: its state, read by the store's merge, and the state's version.
export interface StoredEnvelope {
  state: unknown;
  version: number | null;
}

const storedEnvelopeTable: RecordTable<StoredEnvelope> = {
  state: { kind: "value" },
  version: { kind: "optionalNumber" },
};

export const readStoredEnvelope = (raw: unknown): StoredEnvelope | null => readRecord(raw, storedEnvelopeTable);

// The kinds of what the page keeps for itself, beside the records reader's own.
type StoredKind =
  // A count: a JSON number that is a safe integer, 0 or more.
  | "count"
  // A list's texts (anything else in it is left out); anything but a list is wrong.
  | "textList"
  // A record's entries whose values are counts above 0; anything but a record is wrong.
  | "counts"
  // A record's entries whose values are texts or finite numbers (a text's placeholders).
  | "placeholders"
  // A list of the records of `of` that read by the records reader.
  | "records"
  // A stored record of `of`, or null.
  | "optionalRecord";

export type StoredField = Field | { kind: StoredKind; key?: boolean; of?: StoredTable };
export type StoredTable = Readonly<Record<string, StoredField>>;

const isCount = (value: unknown): value is number => Number.isSafeInteger(value) && (value as number) >= 0;
const entriesOf = (value: unknown, keep: (entry: unknown) => boolean) =>
  isRecord(value) ? { value: Object.fromEntries(Object.entries(value).filter(([, entry]) => keep(entry))) } : null;

function readStored(value: unknown, field: StoredField): { value: unknown } | null {
  switch (field.kind) {
    case "count":
      return isCount(value) ? { value } : null;
    case "textList":
      return Array.isArray(value) ? { value: readTextList(value) } : null;
    case "counts":
      return entriesOf(value, (entry) => isCount(entry) && entry > 0);
    case "placeholders":
      return entriesOf(value, (entry) => typeof entry === "string" || (typeof entry === "number" && Number.isFinite(entry)));
    case "records":
      return Array.isArray(value) ? { value: readList(value, (field.of ?? {}) as RecordTable<Record<string, unknown>>) } : null;
    case "optionalRecord": {
      if (value === null) return { value: null };
      const record = readStoredRecord(value, field.of ?? {});
      return record === null ? null : { value: record };
    }
    default: {
      // The records reader's own kinds, by that reader.
      const read = readRecord<{ v: unknown }>({ v: value }, { v: field }, "strict");
      return read === null ? null : { value: read.v };
    }
  }
}

// A stored record: the fields it holds that read as their kinds; none when it is no record or
// its key field is wrong or missing.
function readStoredRecord(raw: unknown, table: StoredTable): Record<string, unknown> | null {
  if (!isRecord(raw)) return null;
  const out: Record<string, unknown> = {};
  for (const [name, field] of Object.entries(table)) {
    const read = raw[name] === undefined ? null : readStored(raw[name], field);
    if (read !== null) out[name] = read.value;
    else if (field.key) return null;
  }
  return out;
}

// A stored state over the current one: each field the stored record holds replaces the current
// value where it reads as its kind; a field it lacks or holds wrong keeps the current value.
export const readOver = <T extends object>(raw: unknown, table: { [K in keyof T]?: StoredField }, current: T): T => ({
  ...current,
  ...readStoredRecord(raw, table as StoredTable),
});
