// The one form in which a failed native call reaches page code: its text is the native side's,
// shown as it stands.
import { outside, type Outside } from "@/i18n/shown";
import { ShownFailure } from "@/lib/errorText";

export class BridgeInvokeError extends ShownFailure {
  readonly code: string;
  readonly context: string;
  readonly originalMessage: string;

  // shownText is "" when the refusal held no text of the native side's (no value, an object):
  // the page then gives its own words, not "Unknown invoke error" or "[object Object]".
  constructor(message: string, code: string, context: string, originalMessage: string, shownText: Outside) {
    super(message, shownText);
    this.name = "BridgeInvokeError";
    this.code = code;
    this.context = context;
    this.originalMessage = originalMessage;
  }
}

// "[CODE] rest" or "[CODE:context] rest"; the rest may not span lines.
const CODED_TEXT = /^\[([A-Z_]+)(?::([^\]]+))?\]\s*(.*)$/;

// The refusal's text, and whether the native side wrote it (a text, or an error's message).
function rejectionText(error: unknown): { text: string; written: boolean } {
  if (error === undefined || error === null) return { text: "Unknown invoke error", written: false };
  if (typeof error === "string") return { text: error, written: true };
  if (typeof error === "object" && "message" in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === "string" && message.length > 0) return { text: message, written: true };
  }
  return { text: String(error), written: false };
}

export function parseInvokeError(error: unknown, command: string): BridgeInvokeError {
  const { text, written } = rejectionText(error);
  const match = CODED_TEXT.exec(text);
  if (!match) return new BridgeInvokeError(text, "INVOKE_ERROR", command, text, outside(written ? text : ""));
  const rest = match[3].trim();
  const message = rest.length > 0 ? rest : text;
  return new BridgeInvokeError(message, match[1], match[2] ?? command, text, outside(written ? message : ""));
}
