import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { Dialog, DialogContent, DialogTitle } from "@/components/ui/dialog";
import { installFocusGuard } from "./focusReturn";

// Lets the guard's observer run.
const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));

// A list whose rows delete themselves, a dismissable notice, and a dialog opened from a row.
function Page() {
  const [rows, setRows] = useState(["a", "b", "c"]);
  const [notice, setNotice] = useState(true);
  const [open, setOpen] = useState(false);
  return (
    <div data-page="test">
      <h1>Page</h1>
      <button type="button">Run</button>
      <div data-slot="status">
        {notice && (
          <button type="button" onClick={() => setNotice(false)}>
            Dismiss
          </button>
        )}
      </div>
      <ul>
        {rows.map((row) => (
          <li key={row}>
            {/* A shortened name that Tab reaches, in one row only. */}
            {row === "c" && <span tabIndex={0}>c…</span>}
            <span>
              <button type="button" data-slot="row-delete" onClick={() => setRows((all) => all.filter((r) => r !== row))}>
                Delete {row}
              </button>
            </span>
          </li>
        ))}
      </ul>
      <section>
        <button type="button" onClick={() => setOpen(true)}>
          Open
        </button>
      </section>
      <Dialog open={open} onOpenChange={setOpen}>
        <DialogContent>
          <DialogTitle>Dialog</DialogTitle>
          <button type="button" onClick={() => setOpen(false)}>
            Confirm
          </button>
        </DialogContent>
      </Dialog>
    </div>
  );
}

// Rows whose Delete is disabled while it runs, then takes the row away or, failed, is enabled again.
function SlowDeletes({ fails }: { fails: boolean }) {
  const [rows, setRows] = useState(["a", "b", "c"]);
  const [busy, setBusy] = useState<string | null>(null);
  const remove = (row: string) => {
    setBusy(row);
    setTimeout(() => {
      setBusy(null);
      if (!fails) setRows((all) => all.filter((r) => r !== row));
    }, 5);
  };
  return (
    <div data-page="test">
      <h1>Page</h1>
      <ul>
        {rows.map((row) => (
          <li key={row}>
            <button type="button" data-slot="row-delete" disabled={busy !== null} onClick={() => remove(row)}>
              Delete {row}
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

describe("the focus guard", () => {
  let remove: () => void;
  beforeEach(() => {
    remove = installFocusGuard();
  });
  afterEach(() => remove());

  it.each([
    ["a dismissed notice's button", ["Dismiss"], "Page"],
    // A keyboard user deleting row after row goes on from the row that took the deleted one's place.
    ["a deleted row's Delete, to the next row's", ["Delete b"], "Delete c"],
    ["a deleted row's Delete, to the next row's past a name of its own", ["Delete a"], "Delete b"],
    ["the last row's Delete, to the row before it", ["Delete c"], "Delete b"],
    ["the only row's Delete, to the heading", ["Delete a", "Delete b", "Delete c"], "Page"],
  ])("takes the focus off the body when %s goes", async (_name, labels, focused) => {
    render(<Page />);
    for (const label of labels) {
      await userEvent.click(screen.getByRole("button", { name: label }));
      await settle();
      expect(screen.queryByRole("button", { name: label })).toBeNull();
    }
    expect(document.activeElement).not.toBe(document.body);
    expect(document.activeElement?.textContent).toBe(focused);
  });

  it.each([
    ["that takes its row away, to the next row's", false, "Delete c"],
    ["that fails, back to it", true, "Delete b"],
  ])("after a Delete disabled while it runs %s", async (_name, fails, focused) => {
    render(<SlowDeletes fails={fails} />);
    const button = screen.getByRole("button", { name: "Delete b" });
    act(() => button.focus());
    await act(async () => {
      button.click();
      // As the web view does when the control is disabled (jsdom keeps the focus).
      button.blur();
    });
    await settle();
    await act(() => new Promise((resolve) => setTimeout(resolve, 20)));
    await settle();
    expect(document.activeElement?.textContent).toBe(focused);
  });

  it("takes the focus off the body when the control holding it is disabled", async () => {
    render(<Page />);
    const run = screen.getByRole("button", { name: "Run" }) as HTMLButtonElement;
    act(() => run.focus());
    // As the web view does: a control disabled while it holds the focus drops it to the body
    // (jsdom keeps it; it only blurs an enabled one).
    await act(async () => {
      run.blur();
      run.disabled = true;
    });
    await settle();
    expect(document.activeElement?.textContent).toBe("Page");
  });

  // The engine drops the focus of a control disabled while it holds it on a timer of its own,
  // before or after the guard's late look, while the control is still disabled or already back
  // (a Run whose command fails at once).
  const frames = () => act(() => new Promise((resolve) => setTimeout(resolve, 50)));
  // "unannounced": the drop's focusout never reaches the page.
  const unannounced = (event: Event) => event.stopImmediatePropagation();
  it.each<[string, ("disable" | "enable" | "frames" | "drop" | "unannounced")[], string]>([
    ["dropped after the late look, still disabled", ["disable", "frames", "drop"], "Page"],
    ["dropped after the late look, back by then", ["disable", "frames", "enable", "frames", "drop"], "Run"],
    ["back before the late look, dropped after it", ["disable", "enable", "frames", "drop"], "Run"],
    ["dropped unannounced after the late look, still disabled", ["disable", "frames", "unannounced"], "Page"],
    ["dropped unannounced after the late look, back by then", ["disable", "frames", "enable", "frames", "unannounced"], "Run"],
  ])("takes the focus off the body when a disabled control's focus is %s", async (_name, steps, focused) => {
    render(<Page />);
    const run = screen.getByRole("button", { name: "Run" }) as HTMLButtonElement;
    // With a tabindex jsdom lets a disabled control be blurred, as the web view drops it.
    run.tabIndex = 0;
    act(() => run.focus());
    for (const step of steps) {
      if (step === "frames") await frames();
      else if (step === "drop") await act(async () => (document.activeElement as HTMLElement).blur());
      else if (step === "unannounced")
        await act(async () => {
          window.addEventListener("focusout", unannounced, true);
          (document.activeElement as HTMLElement).blur();
          window.removeEventListener("focusout", unannounced, true);
        });
      else await act(async () => (run.disabled = step === "disable"));
    }
    await frames();
    expect(document.activeElement?.textContent).toBe(focused);
  });

  it("leaves the focus the pointer takes off a control disabled and back on the body", async () => {
    render(<Page />);
    const run = screen.getByRole("button", { name: "Run" }) as HTMLButtonElement;
    act(() => run.focus());
    await act(async () => (run.disabled = true));
    await act(async () => (run.disabled = false));
    await frames();
    await act(async () => {
      fireEvent.pointerDown(document.body);
      run.blur();
    });
    await frames();
    expect(document.activeElement).toBe(document.body);
  });

  // A dialog's Save disabled while it saves: the page behind is hidden while the dialog is
  // open, so its heading cannot take the focus; the dialog keeps it, and a Save that is back
  // (the save failed) takes it again.
  it.each([
    ["still disabled, to the dialog", false, "dialog"],
    ["back by then, to it", true, "Save"],
  ])("keeps the focus in an open dialog whose control holding it is disabled, %s", async (_name, back, focused) => {
    function Saving() {
      const [open, setOpen] = useState(false);
      const [saving, setSaving] = useState(false);
      return (
        <div data-page="test">
          <h1>Page</h1>
          <button type="button" onClick={() => setOpen(true)}>
            Open
          </button>
          <Dialog open={open} onOpenChange={setOpen}>
            <DialogContent>
              <DialogTitle>Dialog</DialogTitle>
              {/* With a tabindex jsdom lets a disabled control be blurred, as the web view drops it. */}
              <button type="button" tabIndex={0} disabled={saving} onClick={() => setSaving(true)}>
                Save
              </button>
              <button type="button" onClick={() => setSaving(false)}>
                Failed
              </button>
            </DialogContent>
          </Dialog>
        </div>
      );
    }
    render(<Saving />);
    await userEvent.click(screen.getByRole("button", { name: "Open" }));
    const save = await screen.findByRole("button", { name: "Save" });
    act(() => save.focus());
    await act(async () => save.click());
    await frames();
    if (back) await act(async () => screen.getByRole("button", { name: "Failed" }).click());
    await act(async () => save.blur());
    await frames();
    const dialog = screen.getByRole("dialog");
    expect(dialog.contains(document.activeElement)).toBe(true);
    expect(focused === "dialog" ? document.activeElement : document.activeElement?.textContent).toBe(focused === "dialog" ? dialog : focused);
    // Shut, so that its focus return does not reach into the next case's page.
    await userEvent.keyboard("{Escape}");
    await frames();
  });

  it("leaves the focus the pointer takes off a control still disabled on the body", async () => {
    render(<Page />);
    const run = screen.getByRole("button", { name: "Run" }) as HTMLButtonElement;
    run.tabIndex = 0;
    act(() => run.focus());
    await act(async () => (run.disabled = true));
    await act(async () => {
      fireEvent.pointerDown(document.body);
      run.blur();
    });
    await frames();
    expect(document.activeElement).toBe(document.body);
  });

  // Still in the document and enabled, yet no longer able to hold the focus: the web view drops
  // it to the body as it does for a disabled one (jsdom does not, so the test blurs as it would).
  it.each<[string, (button: HTMLButtonElement) => void]>([
    ["made hidden", (button) => (button.hidden = true)],
    ["hidden by a class", (button) => button.classList.add("gone")],
    ["hidden with its container's style", (button) => (button.parentElement!.style.display = "none")],
    ["made invisible", (button) => (button.style.visibility = "hidden")],
    ["made inert with its container", (button) => button.parentElement!.setAttribute("inert", "")],
    [
      "disabled with the fieldset it is in",
      (button) => {
        const fieldset = document.createElement("fieldset");
        button.before(fieldset);
        fieldset.append(button);
        fieldset.disabled = true;
      },
    ],
  ])("takes the focus off the body when the control holding it is %s", async (_name, hide) => {
    const style = document.head.appendChild(document.createElement("style"));
    style.textContent = ".gone { display: none }";
    render(<Page />);
    const dismiss = screen.getByRole("button", { name: "Dismiss" }) as HTMLButtonElement;
    act(() => dismiss.focus());
    await act(async () => {
      dismiss.blur();
      hide(dismiss);
    });
    await settle();
    style.remove();
    expect(document.activeElement?.textContent).toBe("Page");
  });

  it("leaves a focus the user put on the body there while the control is still shown", async () => {
    render(<Page />);
    const run = screen.getByRole("button", { name: "Run" }) as HTMLButtonElement;
    act(() => run.focus());
    await act(async () => {
      run.blur();
      run.title = "changed";
      run.className = "still-shown";
    });
    await settle();
    expect(document.activeElement).toBe(document.body);
  });

  // The window losing the focus blurs the focused element and leaves it the document's focus,
  // for when the window is back: the heading must stay able to hold it, or the web view drops
  // it to the body meanwhile. Once the focus has really moved on, the heading is plain again.
  it("keeps the heading it gave the focus to able to hold it while the window is away", async () => {
    render(<Page />);
    await userEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    await settle();
    const heading = screen.getByRole("heading", { name: "Page" });
    expect(document.activeElement).toBe(heading);
    for (const away of [0, 1]) {
      await act(async () => {
        heading.dispatchEvent(new FocusEvent("blur", { relatedTarget: null }));
        heading.dispatchEvent(new FocusEvent("focusout", { bubbles: true, relatedTarget: null }));
      });
      await settle();
      expect([away, document.activeElement, heading.getAttribute("tabindex")]).toEqual([away, heading, "-1"]);
    }
    await userEvent.click(screen.getByRole("button", { name: "Run" }));
    await settle();
    expect(heading.hasAttribute("tabindex")).toBe(false);
  });

  it("gives the focus to the heading of what took the place of the control", async () => {
    function Loading() {
      const [loaded, setLoaded] = useState(false);
      return loaded ? (
        <div data-page="next">
          <h1>Next</h1>
        </div>
      ) : (
        <button type="button" onClick={() => setLoaded(true)}>
          Go
        </button>
      );
    }
    render(<Loading />);
    await userEvent.click(screen.getByRole("button", { name: "Go" }));
    await settle();
    expect(document.activeElement?.textContent).toBe("Next");
  });

  it("leaves a closing dialog's focus to the dialog, which gives it to its opener", async () => {
    render(<Page />);
    await userEvent.click(screen.getByRole("button", { name: "Open" }));
    await userEvent.click(await screen.findByRole("button", { name: "Confirm" }));
    await settle();
    await settle();
    expect(document.activeElement?.textContent).toBe("Open");
  });

  it("does nothing once removed", async () => {
    remove();
    render(<Page />);
    await userEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    await settle();
    expect(document.activeElement).toBe(document.body);
    remove = () => undefined;
  });
});
