// Stands in for sonner in component tests: `vi.mock("sonner", () => import("@/test/recordedToasts"))`.
// Each toast is kept as "kind:text" so a test reads what the user was told, in order.
import { isValidElement, type ReactNode } from "react";
import { displayText } from "@/components/ui/outside-text";

export const toasts: string[] = [];

// The text a toast's node reads as: outside text as it is drawn, and the words around it.
export function textOf(node: ReactNode): string {
  if (typeof node === "string" || typeof node === "number") return String(node);
  if (Array.isArray(node)) return node.map(textOf).join("");
  if (!isValidElement<{ text?: string | { text: string }; draw?: () => ReactNode; children?: ReactNode }>(node)) return "";
  const { text } = node.props;
  // A fixed text, drawn in its own language.
  if (typeof text === "object" && text !== null) return text.text;
  if ("text" in node.props) return displayText(text);
  if (node.props.draw) return textOf(node.props.draw());
  return textOf(node.props.children);
}

// The last toast's title as drawn, for a test that reads its structure.
export const lastToast: { title: ReactNode } = { title: null };

const drawnOf = (node: ReactNode): ReactNode =>
  isValidElement<{ draw?: () => ReactNode }>(node) && node.props.draw ? drawnOf(node.props.draw()) : node;

const record = (kind: string) => (text: ReactNode) => {
  lastToast.title = drawnOf(text);
  return toasts.push(`${kind}:${textOf(text)}`);
};

export const toast = { success: record("success"), error: record("error"), warning: record("warning"), info: record("info") };
