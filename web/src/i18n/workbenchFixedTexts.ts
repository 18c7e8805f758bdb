// The workbench's fixed texts: its run statuses, the failed task commands' messages and the
// readiness flow's download progress, in Chinese whatever the page's language.
import { fixedIn } from "./fixedTexts";

const { zh } = fixedIn;

export const workbenchFixedTexts = {
  task: {
    commandEmpty: zh("命令不能为空"),
    ffmpegUnavailable: zh("FFmpeg 不可用"),
    submitted: zh("任务已提交"),
    running: zh("执行中"),
    finished: zh("执行完成"),
    failed: zh("执行失败"),
    submitFailed: zh("提交失败"),
    submitTaskFailed: zh("提交任务失败"),
    errors: {
      TASK_CANCEL: zh("任务取消失败，请稍后重试"),
      TASK_CLEAR: zh("清空任务队列失败，请稍后重试"),
      TASK_SUBMIT: zh("任务提交失败，请检查输入参数后重试"),
      NETWORK: zh("网络异常，请检查网络连接后重试"),
      HTTP: zh("服务端返回异常，请稍后重试"),
      PARAM: zh("参数错误，请检查后重试"),
      PARSE: zh("响应解析失败，请稍后重试"),
      PLAYER: zh("播放器操作失败，请重试"),
      THUMBNAIL: zh("缩略图生成失败，请稍后重试"),
      JOIN: zh("后台任务执行异常，请稍后重试"),
      fallback: zh("操作失败，请稍后重试"),
    },
  },
  // The readiness flow's download progress, before its percent.
  readiness: { downloadingPercent: zh("正在下载 FFmpeg ") },
} as const;
