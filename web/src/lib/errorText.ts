// The one way page code turns a failure of unknown shape into text, and reads the code it
// carries.
import { outside, type Drawn, type Outside, type Shown } from "@/i18n/shown";

// A failure whose text was written outside the page for the person to read: the native side's
// failure text, a server's refusal. Only such a text reaches the page; the page's own failures
// and the engine's (English, for the log) give way to the caller's translated words.
export class ShownFailure extends Error {
  readonly shownText: Outside;
  // The shown text is named, never the message by default: a failure the page writes itself
  // has no words for the person, and a literal given here is refused as drawn text is.
  constructor(message: string, shownText: Outside, options?: ErrorOptions) {
    super(message, options);
    this.shownText = shownText;
  }
}

// Walks the failure and what it wraps (its cause): the first outside text found, else the
// caller's fallback. A bare text is the channel's refusal: the page's own code throws only
// errors (the lint rules only-throw-error and prefer-promise-reject-errors).
export function errorText(error: unknown, fallback: Drawn = outside("")): Drawn {
  if (typeof error === "string") return error === "" ? fallback : outside(error);
  for (let at = error, depth = 0; typeof at === "object" && at !== null && depth < 4; depth++) {
    if (at instanceof ShownFailure && at.shownText !== "") return at.shownText;
    at = "cause" in at ? at.cause : undefined;
  }
  return fallback;
}

// The code a failure carries (a BridgeInvokeError's, or that of the failure it wraps as its
// cause), "" when it carries none. Page code branches on this, never on the text.
export function errorCode(error: unknown): string {
  for (let at = error, depth = 0; typeof at === "object" && at !== null && depth < 4; depth++) {
    if ("code" in at && typeof at.code === "string") return at.code;
    at = "cause" in at ? at.cause : undefined;
  }
  return "";
}

// A failure's text for a toast, translated when it is drawn: the fallback is the page's words.
export function failureText(error: unknown, fallback: () => Shown): () => Drawn {
  return () => errorText(error, fallback());
}

// The failure's own message, whoever wrote it: for the log and for telling failures apart,
// never for the page.
export function errorMessage(error: unknown): string {
  if (typeof error === "object" && error !== null) {
    return "message" in error && typeof error.message === "string" ? error.message : "";
  }
  return error === undefined || error === null ? "" : String(error);
}
