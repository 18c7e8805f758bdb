// The task history as its page reads it: one page at a time, newest request first.
import { create } from "zustand";
import { BackendBridge } from "@/bridge";
import { readList } from "@/bridge/records";
import { taskHistoryTable } from "@/bridge/pageRecords";
import type { TaskHistoryItem } from "@/bridge/types";
import { historyPageSize, type HistoryRequest } from "@/pages/tasks/taskHistory";

export interface HistoryPage {
  rows: TaskHistoryItem[];
  hasMore: boolean;
}

export interface TaskHistoryStore {
  loadPage(request: HistoryRequest): Promise<HistoryPage>;
}

export const useTaskHistoryStore = create<TaskHistoryStore>()(() => ({
  loadPage: async (request) => {
    const reply = await BackendBridge.getInstance().getTaskHistory(
      request.limit,
      request.offset,
      undefined,
      request.keyword,
      request.sortBy,
      request.sortOrder,
    );
    // The request asks one row more than a page: that row tells whether another page exists.
    const list = readList(reply, taskHistoryTable);
    return { rows: list.slice(0, historyPageSize), hasMore: list.length > historyPageSize };
  },
}));
