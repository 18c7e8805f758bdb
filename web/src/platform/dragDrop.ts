// Files dragged over the web view. Positions are the shell's physical pixels.
import { isRecord, readRecord, readTextList, type RecordTable } from "@/bridge/records";
import { listen, type UnlistenFn } from "./core";

export interface DragDropPosition {
  x: number;
  y: number;
}

export type DragDropEvent =
  | { type: "enter"; paths: string[]; unreadable: string[]; position: DragDropPosition }
  | { type: "over"; position: DragDropPosition }
  | { type: "drop"; paths: string[]; unreadable: string[]; position: DragDropPosition }
  | { type: "leave" };

const kinds = ["enter", "over", "drop", "leave"] as const;

const positionTable: RecordTable<DragDropPosition> = { x: { kind: "number" }, y: { kind: "number" } };

function readDragDrop(kind: (typeof kinds)[number], raw: unknown): DragDropEvent {
  if (kind === "leave") return { type: kind };
  const payload = isRecord(raw) ? raw : {};
  const position = readRecord(payload.position, positionTable) ?? { x: 0, y: 0 };
  return kind === "over" ? { type: kind, position } : { type: kind, paths: readTextList(payload.paths), unreadable: readTextList(payload.unreadable), position };
}

// Resolves with one function that ends all four subscriptions.
export async function webviewDragDrop(handler: (event: DragDropEvent) => void): Promise<UnlistenFn> {
  const releases: UnlistenFn[] = [];
  try {
    for (const kind of kinds) {
      releases.push(
        await listen(`drag-drop://${kind}`, (event) => handler(readDragDrop(kind, event.payload))),
      );
    }
  } catch (error) {
    for (const release of releases) release();
    throw error;
  }
  return () => {
    for (const release of releases) release();
  };
}
