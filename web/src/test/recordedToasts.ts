// Stands in for sonner in component tests: `vi.mock("sonner", () => import("@/test/recordedToasts"))`.
// Each toast is kept as "kind:text" so a test reads what the user was told, in order.
export const toasts: string[] = [];

const record = (kind: string) => (text: string) => toasts.push(`${kind}:${text}`);

export const toast = { success: record("success"), error: record("error"), warning: record("warning"), info: record("info") };
