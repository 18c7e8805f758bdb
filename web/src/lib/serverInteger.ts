// Apart from the reply readers in ./serverReply: the records reader, which every native reply
// passes at start-up, reads integers by this rule, while the readers of whole replies are only
// wanted once a page talks to the server.

// Every integer the server sends is read by this one rule: a JSON number, or decimal text
// (digits with an optional sign, nothing around them), that a double holds exactly. The
// ledger keeps signed 64-bit integers, but JSON.parse has already rounded any number past
// 2^53, and a rounded value is one the server never gave. Anything else (blanks, "", true,
// [7], "1e3", a fraction) is no integer: null.
export function serverInteger(value: unknown): number | null {
  const number = typeof value === "string" && /^[+-]?\d+$/.test(value) ? Number(value) : value;
  return Number.isSafeInteger(number) ? (number as number) : null;
}
