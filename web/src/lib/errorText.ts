// The one way page code turns a failure of unknown shape into text, and reads the code it
// carries.

// "message" takes only the message of an error object (or of anything shaped like one);
// "any" also takes a thrown text or number as it is.
export type ErrorTextSource = "any" | "message";

// A failure that carries no text, or an empty one, gives the caller's fallback.
export function errorText(error: unknown, fallback = "", source: ErrorTextSource = "any"): string {
  let text = "";
  if (typeof error === "object" && error !== null) {
    if ("message" in error && typeof error.message === "string") text = error.message;
  } else if (source === "any" && error !== undefined && error !== null) {
    text = String(error);
  }
  return text === "" ? fallback : text;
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
export function failureText(error: unknown, fallback: () => string, source: ErrorTextSource = "any"): () => string {
  return () => errorText(error, fallback(), source);
}
