// Files dragged over the web view. Positions are the shell's physical pixels.
import { listen, type UnlistenFn } from "./core";

export interface DragDropPosition {
  x: number;
  y: number;
}

export type DragDropEvent =
  | { type: "enter"; paths: string[]; unreadable?: unknown[]; position: DragDropPosition }
  | { type: "over"; position: DragDropPosition }
  | { type: "drop"; paths: string[]; unreadable?: unknown[]; position: DragDropPosition }
  | { type: "leave" };

const kinds = ["enter", "over", "drop", "leave"] as const;

// Resolves with one function that ends all four subscriptions.
export async function webviewDragDrop(handler: (event: DragDropEvent) => void): Promise<UnlistenFn> {
  const releases: UnlistenFn[] = [];
  try {
    for (const kind of kinds) {
      releases.push(
        await listen<Record<string, unknown> | null>(`drag-drop://${kind}`, (event) =>
          handler({ ...(event.payload ?? {}), type: kind } as DragDropEvent),
        ),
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
