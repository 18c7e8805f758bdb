// Replies of the maker's server, read with the limits the native readers keep: a size cap
// and the command channel's nesting limit, both checked before any value is built.

export const SERVER_REPLY_MAX_BYTES = 4 * 1024 * 1024;
export const SERVER_REPLY_MAX_NESTING = 128;

// True when the text opens more than limit arrays and objects inside each other; brackets
// inside strings do not count, and the text need not be valid JSON.
export function nestingExceeds(text: string, limit = SERVER_REPLY_MAX_NESTING): boolean {
  let depth = 0;
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (c === 0x5c) i++;
      else if (c === 0x22) inString = false;
    } else if (c === 0x22) {
      inString = true;
    } else if (c === 0x5b || c === 0x7b) {
      if (++depth > limit) return true;
    } else if ((c === 0x5d || c === 0x7d) && depth > 0) {
      depth--;
    }
  }
  return false;
}

async function readCappedText(response: Response, maxBytes: number): Promise<string> {
  const tooLarge = () => new Error(`response body larger than ${maxBytes} bytes`);
  const announced = Number(response.headers.get("Content-Length") ?? "");
  if (Number.isFinite(announced) && announced > maxBytes) {
    await response.body?.cancel().catch(() => undefined);
    throw tooLarge();
  }
  if (!response.body) return "";
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let received = 0;
  let text = "";
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    received += value.byteLength;
    if (received > maxBytes) {
      await reader.cancel().catch(() => undefined);
      throw tooLarge();
    }
    text += decoder.decode(value, { stream: true });
  }
  return text + decoder.decode();
}

// The reply's JSON value; rejects a body above maxBytes or nested too deep, unparsed.
export async function readServerJson(response: Response, maxBytes = SERVER_REPLY_MAX_BYTES): Promise<unknown> {
  const text = await readCappedText(response, maxBytes);
  if (nestingExceeds(text)) throw new Error(`JSON nested deeper than ${SERVER_REPLY_MAX_NESTING} levels`);
  return JSON.parse(text) as unknown;
}
