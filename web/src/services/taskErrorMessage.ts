import { BridgeInvokeError } from "@/bridge";

// Fixed texts per error code; the codes that prefer the error's own message fall back to theirs.
const FIXED: Record<string, string> = {
  TASK_CANCEL: "任务取消失败，请稍后重试",
  TASK_CLEAR: "清空任务队列失败，请稍后重试",
  TASK_SUBMIT: "任务提交失败，请检查输入参数后重试",
  NETWORK: "网络异常，请检查网络连接后重试",
  PARSE: "响应解析失败，请稍后重试",
  JOIN: "后台任务执行异常，请稍后重试",
};

const OWN_MESSAGE_FIRST: Record<string, string> = {
  HTTP: "服务端返回异常，请稍后重试",
  PARAM: "参数错误，请检查后重试",
  PLAYER: "播放器操作失败，请重试",
  THUMBNAIL: "缩略图生成失败，请稍后重试",
};

export const DEFAULT_TASK_ERROR = "操作失败，请稍后重试";

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  return "";
}

export function taskErrorMessage(error: unknown, fallback: string = DEFAULT_TASK_ERROR): string {
  const code = error instanceof BridgeInvokeError ? error.code : "";
  const fixed = FIXED[code];
  if (fixed) return fixed;
  const message = messageOf(error);
  const own = OWN_MESSAGE_FIRST[code];
  if (own) return message || own;
  return message || fallback;
}
