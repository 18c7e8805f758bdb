// The message for a failed task command, chosen by the error's code. The texts live in the
// `ffmpeg` namespace under task.errors.
import type { Drawn, ShownTranslate } from "@/i18n/shown";
import { errorCode, errorText } from "@/lib/errorText";
import { outside } from "@/i18n/shown";

export type Translate = ShownTranslate;

// Codes whose own message is shown when it has one.
const withOwnMessage = new Set(["HTTP", "PARAM", "PLAYER", "THUMBNAIL"]);
const fixed = new Set(["TASK_CANCEL", "TASK_CLEAR", "TASK_SUBMIT", "NETWORK", "PARSE", "JOIN"]);

export function taskErrorMessage(error: unknown, fallback: Drawn, t: Translate): Drawn {
  const code = errorCode(error);
  const message = outside(errorText(error).trim());
  if (fixed.has(code)) return t(`task.errors.${code}`);
  if (withOwnMessage.has(code)) return message || t(`task.errors.${code}`);
  return message || fallback;
}
