import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { createMemoryRouter, RouterProvider } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BackendBridge } from "@/bridge";
import { FakeShell } from "@/test/fakeShell";
import { AppErrorBoundary } from "./AppErrorBoundary";
import { ClientErrorReporter } from "./ClientErrorReporter";
import { CrashPage } from "./CrashPage";

let shell: FakeShell;
const reports = () => shell.callsOf("report_client_log").map((args) => args.log as Record<string, unknown>);

beforeEach(() => {
  shell = FakeShell.install();
  window.history.replaceState(null, "", "/#/tasks");
});
afterEach(() => {
  FakeShell.uninstall();
  vi.restoreAllMocks();
});

describe("ClientErrorReporter", () => {
  // Each test gets a reporter of its own; the listeners of earlier ones stay but report through the same fake.
  function newReporter() {
    return new ClientErrorReporter(BackendBridge.getInstance());
  }

  it("reports a failed image as a resource error with its markup and no stack", () => {
    newReporter();
    const img = document.createElement("img");
    img.src = "/missing.png";
    document.body.append(img);
    shell.calls.length = 0;
    img.dispatchEvent(new Event("error"));
    expect(reports()).toHaveLength(1);
    expect(reports()[0]).toEqual({
      level: "error",
      category: "resource",
      message: "Resource load failed: IMG",
      url: "http://localhost:3000/#/tasks",
      meta: { target: '<img src="/missing.png">' },
      timestamp: expect.any(Number),
    });
    img.remove();
  });

  it.each([
    {
      name: "an uncaught error",
      fire: () => window.dispatchEvent(new ErrorEvent("error", { message: "Uncaught Error: boom", error: new Error("boom") })),
      expected: { category: "js", message: "Uncaught Error: boom", stack: expect.stringContaining("boom") },
    },
    {
      name: "a rejection with a text",
      fire: () => window.dispatchEvent(Object.assign(new Event("unhandledrejection"), { reason: "nope" })),
      expected: { category: "promise", message: "nope" },
    },
    {
      name: "a rejection without reason",
      fire: () => window.dispatchEvent(Object.assign(new Event("unhandledrejection"), { reason: undefined })),
      expected: { category: "promise", message: "undefined" },
    },
    {
      name: "a rejection with an error",
      fire: () => window.dispatchEvent(Object.assign(new Event("unhandledrejection"), { reason: new TypeError("bad") })),
      expected: { category: "promise", message: "bad", stack: expect.stringContaining("bad") },
    },
  ])("reports $name", ({ fire, expected }) => {
    const reporter = newReporter();
    shell.calls.length = 0;
    fire();
    const mine = reports().at(-1)!;
    expect(mine).toMatchObject({ level: "error", ...expected, url: window.location.href });
    expect(Object.keys(mine)).not.toContain("meta");
    if (!("stack" in expected)) expect(Object.keys(mine)).not.toContain("stack");
    expect(reporter.getLogs()).toHaveLength(1);
  });

  it("keeps the last 50 entries while reporting every one, and swallows failed reports", async () => {
    shell.handle("report_client_log", () => {
      throw "storage is down";
    });
    const reporter = newReporter();
    // jsdom never dispatches "unhandledrejection"; the process sees every unhandled one.
    const unhandled = vi.fn();
    process.on("unhandledRejection", unhandled);
    for (let i = 1; i <= 51; i++) reporter.log({ type: "js", message: `e${i}`, url: "u", timestamp: i });
    await new Promise((r) => setTimeout(r, 20));
    expect(shell.callsOf("report_client_log")).toHaveLength(51);
    expect(reporter.getLogs()).toHaveLength(50);
    expect(reporter.getLogs()[0].message).toBe("e2");
    process.off("unhandledRejection", unhandled);
    expect(unhandled).not.toHaveBeenCalled();
  });
});

describe("AppErrorBoundary", () => {
  function Bomb({ armed }: { armed: () => boolean }) {
    if (armed()) throw new Error("render failed");
    return <p>alive</p>;
  }

  it("shows the crash page, logs the error, and renders its children again on refresh", async () => {
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => undefined);
    let armed = true;
    function Harness() {
      const [, setTick] = useState(0);
      return (
        <AppErrorBoundary>
          <button onClick={() => setTick((t) => t + 1)}>tick</button>
          <Bomb armed={() => armed} />
        </AppErrorBoundary>
      );
    }
    render(<Harness />);
    expect(screen.getByText("页面正如流星般坠落...")).toBeInTheDocument();
    expect(screen.getByText("抱歉，应用程序遇到了意外错误。")).toBeInTheDocument();
    expect(consoleError.mock.calls.some((call) => call[0] === "1 Uncaught error:")).toBe(true);
    expect(shell.callsOf("report_client_log")).toHaveLength(0);

    armed = false;
    await userEvent.click(screen.getByRole("button", { name: /刷新页面/ }));
    expect(screen.getByText("alive")).toBeInTheDocument();
  });
});

describe("CrashPage", () => {
  it("inside a router, resets the boundary before it goes home", async () => {
    const order: string[] = [];
    const router = createMemoryRouter(
      [
        { path: "/", element: <p>home</p> },
        { path: "/tasks", element: <CrashPage resetErrorBoundary={() => order.push("reset")} /> },
      ],
      { initialEntries: ["/tasks"] },
    );
    router.subscribe((state) => order.push(`at ${state.location.pathname}`));
    render(<RouterProvider router={router} />);
    await userEvent.click(screen.getByRole("button", { name: /返回首页/ }));
    expect(await screen.findByText("home")).toBeInTheDocument();
    expect(order).toEqual(["reset", "at /"]);
  });
});
