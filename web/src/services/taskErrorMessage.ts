// The message for a failed task command, chosen by the error's code: fixed texts, the same in
// every language, or the failure's own words where its code lets them through.
import type { FixedText } from "@/i18n/fixedTexts";
import { workbenchFixedTexts } from "@/i18n/workbenchFixedTexts";
import type { Drawn, ShownTranslate } from "@/i18n/shown";
import { errorCode, errorText } from "@/lib/errorText";
import { outside } from "@/i18n/shown";

export type Translate = ShownTranslate;

type Code = keyof typeof workbenchFixedTexts.task.errors;
const messages: Readonly<Record<string, FixedText>> = workbenchFixedTexts.task.errors;
// Codes whose own message is shown when it has one.
const withOwnMessage: ReadonlySet<string> = new Set<Code>(["HTTP", "PARAM", "PLAYER", "THUMBNAIL"]);
const fixed: ReadonlySet<string> = new Set<Code>(["TASK_CANCEL", "TASK_CLEAR", "TASK_SUBMIT", "NETWORK", "PARSE", "JOIN"]);

export function taskErrorMessage(error: unknown, fallback: Drawn | FixedText = workbenchFixedTexts.task.errors.fallback): Drawn | FixedText {
  const code = errorCode(error);
  const message = outside(errorText(error).trim());
  if (fixed.has(code)) return messages[code];
  if (withOwnMessage.has(code)) return message || messages[code];
  return message || fallback;
}
