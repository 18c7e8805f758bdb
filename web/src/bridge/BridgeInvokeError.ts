// The one form in which a failed native call reaches page code: its text is the native side's,
// shown as it stands.
import { ShownFailure } from "@/lib/errorText";

export class BridgeInvokeError extends ShownFailure {
  readonly code: string;
  readonly context: string;
  readonly originalMessage: string;

  constructor(message: string, code: string, context: string, originalMessage: string) {
    super(message);
    this.name = "BridgeInvokeError";
    this.code = code;
    this.context = context;
    this.originalMessage = originalMessage;
  }
}

// The codes the native side writes ahead of the few failures the page tells apart; any other
// failure comes as INVOKE_ERROR (or JOIN, for a blocking job that could not be joined).
export const CANCELLED_CODE = "CANCELLED";
export const UNSUPPORTED_CODE = "UNSUPPORTED";

// "[CODE] rest" or "[CODE:context] rest"; the rest may not span lines.
const CODED_TEXT = /^\[([A-Z_]+)(?::([^\]]+))?\]\s*(.*)$/;

function rejectionText(error: unknown): string {
  if (error === undefined || error === null) return "Unknown invoke error";
  if (typeof error === "object" && "message" in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === "string" && message.length > 0) return message;
  }
  return String(error);
}

export function parseInvokeError(error: unknown, command: string): BridgeInvokeError {
  const text = rejectionText(error);
  const match = CODED_TEXT.exec(text);
  if (!match) return new BridgeInvokeError(text, "INVOKE_ERROR", command, text);
  const rest = match[3].trim();
  return new BridgeInvokeError(rest.length > 0 ? rest : text, match[1], match[2] ?? command, text);
}
