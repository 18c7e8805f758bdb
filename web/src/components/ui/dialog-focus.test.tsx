import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it } from "vitest";
import { Dialog, DialogContent, DialogTitle } from "./dialog";

type After = "kept" | "replaced" | "disabled" | "gone";

// A page whose opener, once the dialog has done its work, stays, is replaced in its place,
// is disabled, or leaves its container empty.
function Page({ after }: { after: After }) {
  const [open, setOpen] = useState(false);
  const [done, setDone] = useState(false);
  const close = () => {
    setDone(true);
    setOpen(false);
  };
  return (
    <div data-page="test">
      <h1>Page</h1>
      <button type="button">Elsewhere</button>
      <div data-slot="row">
        {done && after === "replaced" ? (
          // Another element, as a row's Cancel is another component than its Download.
          <span>
            <button type="button">Cancel</button>
          </span>
        ) : done && after === "gone" ? null : (
          <button type="button" disabled={done && after === "disabled"} onClick={() => setOpen(true)}>
            Open
          </button>
        )}
      </div>
      <Dialog open={open} onOpenChange={(next) => (next ? setOpen(true) : close())}>
        <DialogContent>
          <DialogTitle>Dialog</DialogTitle>
          <button type="button" onClick={close}>
            Confirm
          </button>
        </DialogContent>
      </Dialog>
    </div>
  );
}

describe("focus when a dialog closes", () => {
  it.each([
    ["is still there", "kept", "Open"],
    ["was replaced in its place", "replaced", "Cancel"],
    ["is disabled", "disabled", "Page"],
    ["has gone with nothing in its place", "gone", "Page"],
  ] as [string, After, string][])("an opener that %s", async (_name, after, expected) => {
    render(<Page after={after} />);
    await userEvent.click(screen.getByRole("button", { name: "Open" }));
    await userEvent.click(await screen.findByRole("button", { name: "Confirm" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(document.activeElement).not.toBe(document.body);
    expect(document.activeElement?.textContent).toBe(expected);
  });
});
