import { useState } from "react";
import { render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { Button } from "./button";
import { Badge } from "./badge";
import { Card, CardContent, CardDescription, CardHeader, CardTitle } from "./card";
import { Input } from "./input";
import { Progress } from "./progress";
import { Table, TableBody, TableCell, TableHead, TableHeader, TableRow } from "./table";
import { Dialog, DialogContent, DialogDescription, DialogTitle, DialogTrigger } from "./dialog";
import { EllipsisName, shortenName } from "./ellipsis-name";
import { displayText, OUTSIDE_TEXT_MAX, OutsideText } from "./outside-text";

describe("Button", () => {
  it("lets the caller's height replace the size's and keeps the rest", () => {
    render(<Button size="lg" className="h-20">Go</Button>);
    const button = screen.getByRole("button", { name: "Go" });
    expect(button.className).toContain("h-20");
    expect(button.className).not.toMatch(/\bh-10\b/);
    expect(button.className).toContain("px-6");
    expect(button).not.toHaveAttribute("data-slot");
  });

  it.each([
    ["default", "bg-primary"],
    ["destructive", "bg-destructive"],
    ["outline", "bg-background"],
    ["secondary", "bg-secondary"],
    ["ghost", "hover:bg-accent"],
    ["link", "underline-offset-4"],
  ] as const)("variant %s", (variant, cls) => {
    render(<Button variant={variant}>v</Button>);
    expect(screen.getByRole("button").className).toContain(cls);
  });

  it("asChild renders the child, joins classes and runs both click handlers, the child's first", async () => {
    const calls: string[] = [];
    render(
      <Button asChild variant="link" className="extra" onClick={() => calls.push("button")}>
        <a href="#x" className="own" onClick={() => calls.push("child")} style={{ color: "red" }}>
          link
        </a>
      </Button>,
    );
    const link = screen.getByRole("link", { name: "link" });
    expect(link.className).toMatch(/underline-offset-4.*extra|own/);
    expect(link.className).toContain("own");
    expect(link.className).toContain("extra");
    expect(link.style.color).toBe("red");
    await userEvent.click(link);
    expect(calls).toEqual(["child", "button"]);
  });
});

describe("data-slot and class merge on every part", () => {
  it("marks each part and merges the caller's class last", () => {
    const { container } = render(
      <>
        <Badge variant="outline" className="px-4">b</Badge>
        <Card className="py-2">
          <CardHeader>
            <CardTitle>t</CardTitle>
            <CardDescription>d</CardDescription>
          </CardHeader>
          <CardContent>c</CardContent>
        </Card>
        <Input className="h-12" />
        <Table wrapperClassName="max-h-4">
          <TableHeader>
            <TableRow>
              <TableHead>h</TableHead>
            </TableRow>
          </TableHeader>
          <TableBody>
            <TableRow data-state="selected">
              <TableCell>c</TableCell>
            </TableRow>
          </TableBody>
        </Table>
      </>,
    );
    const slots = [...container.querySelectorAll("[data-slot]")].map((e) => e.getAttribute("data-slot"));
    expect(slots).toEqual([
      "badge", "card", "card-header", "card-title", "card-description", "card-content", "input",
      "table-container", "table", "table-header", "table-row", "table-head", "table-body", "table-row", "table-cell",
    ]);
    const cls = (slot: string) => container.querySelector(`[data-slot="${slot}"]`)!.className;
    expect(cls("badge")).toMatch(/\bpx-4\b/);
    expect(cls("badge")).not.toMatch(/\bpx-2\b/);
    expect(cls("card")).not.toMatch(/\bpy-6\b/);
    expect(cls("input")).not.toMatch(/\bh-9\b/);
    expect(cls("table-container")).toContain("max-h-4");
  });
});

describe("Progress", () => {
  it.each([
    [0, "translateX(-100%)"],
    [40, "translateX(-60%)"],
    [100, "translateX(-0%)"],
    [undefined, "translateX(-100%)"],
  ])("value %p moves the indicator by %s", (value, transform) => {
    const { container } = render(<Progress value={value} />);
    const indicator = container.querySelector('[data-slot="progress-indicator"]') as HTMLElement;
    expect(indicator.style.transform).toBe(transform);
  });
});

describe("Dialog", () => {
  it("opens from its trigger with the close button and closes on Escape", async () => {
    render(
      <Dialog>
        <DialogTrigger>open</DialogTrigger>
        <DialogContent>
          <DialogTitle>Title</DialogTitle>
          <DialogDescription>Body</DialogDescription>
        </DialogContent>
      </Dialog>,
    );
    await userEvent.click(screen.getByText("open"));
    const dialog = screen.getByRole("dialog");
    expect(dialog).toHaveAttribute("data-slot", "dialog-content");
    expect(document.querySelector('[data-slot="dialog-overlay"]')).not.toBeNull();
    expect(screen.getByRole("button", { name: "Close" })).toHaveAttribute("data-slot", "dialog-close");
    await userEvent.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  // Opened by the page's own state, as the workbench and the favourites page open theirs.
  function OpenedByState() {
    const [open, setOpen] = useState(false);
    return (
      <>
        <button type="button" onClick={() => setOpen(true)}>
          opener
        </button>
        <Dialog open={open} onOpenChange={setOpen}>
          <DialogContent>
            <DialogTitle>Title</DialogTitle>
            <DialogDescription>Body</DialogDescription>
          </DialogContent>
        </Dialog>
      </>
    );
  }

  it.each([
    ["Escape", async () => userEvent.keyboard("{Escape}")],
    ["the close button", async () => userEvent.click(screen.getByRole("button", { name: "Close" }))],
  ])("gives the focus back to what opened it, closed with %s", async (_name, close) => {
    render(<OpenedByState />);
    const opener = screen.getByRole("button", { name: "opener" });
    opener.focus();
    await userEvent.keyboard("{Enter}");
    expect(await screen.findByRole("dialog")).toHaveFocus();
    await close();
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await waitFor(() => expect(opener).toHaveFocus());
  });

  it("can leave out the close button", () => {
    render(
      <Dialog open>
        <DialogContent showCloseButton={false}>
          <DialogTitle>T</DialogTitle>
          <DialogDescription>D</DialogDescription>
        </DialogContent>
      </Dialog>,
    );
    expect(screen.queryByRole("button", { name: "Close" })).toBeNull();
  });
});

describe("EllipsisName", () => {
  it.each([
    ["a_very_long_video_name.mp4", 6, 6, "a_very...me.mp4"],
    ["thirteen_char", 6, 6, "thirteen_char"],
    ["fourteen_chars", 6, 6, "fourte..._chars"],
    ["", 6, 6, ""],
    // Chinese: one character per code unit, counted like any other character.
    ["这是一个非常长的视频文件名称示例.mp4", 6, 6, "这是一个非常...示例.mp4"],
    // Emoji outside the BMP and joined sequences are never split.
    ["🎬🎬🎬🎬🎬🎬🎬🎬🎬🎬🎬🎬🎬🎬", 6, 6, "🎬🎬🎬🎬🎬🎬...🎬🎬🎬🎬🎬🎬"],
    ["👨‍👩‍👧clip_final_version_👨‍👩‍👧", 2, 2, "👨‍👩‍👧c..._👨‍👩‍👧"],
    ["🎬🎬🎬🎬🎬🎬🎬🎬🎬🎬🎬🎬🎬", 6, 6, "🎬🎬🎬🎬🎬🎬🎬🎬🎬🎬🎬🎬🎬"],
  ])("%s (%i, %i)", (name, start, end, shown) => {
    expect(shortenName(name, start, end)).toBe(shown);
  });

  const family = "👨‍👩‍👧";
  const long = (middle: string) => `${family}${"é".repeat(7)}${middle}${"ü".repeat(7)}${family}`;
  it.each([
    ["a name of 20,000 characters", long("x".repeat(20_000)), 6, 6, `${family}ééééé...üüüüü${family}`],
    ["joined sequences where a cut would fall", `${family.repeat(40)}${"-".repeat(900)}${family.repeat(40)}`, 6, 6,
      `${family.repeat(6)}...${family.repeat(6)}`],
    ["no ends", long("y".repeat(5000)), 0, 0, "..."],
  ])("%s is split at its ends only", (_name, name, start, end, shown) => {
    const segment = vi.spyOn(Intl.Segmenter.prototype, "segment");
    expect(shortenName(name, start, end)).toBe(shown);
    for (const [text] of segment.mock.calls) expect(text.length).toBeLessThanOrEqual(1024);
    segment.mockRestore();
  });

  it("shows the shortened name with the full name as its title", () => {
    render(<EllipsisName name="a_very_long_video_name.mp4" startCount={3} endCount={4} className="text-lg" />);
    const span = screen.getByTitle("a_very_long_video_name.mp4");
    expect(span).toHaveTextContent("a_v....mp4");
    expect(span.className).toBe("text-lg");
  });
});

describe("outside text", () => {
  const astral = "\u{1F600}";
  it.each([
    ["a name that reverses itself", "evil\u202Egpj.exe", "evilgpj.exe"],
    ["every embedding, override and isolate", "a\u202Ab\u202Bc\u202Cd\u202De\u2066f\u2067g\u2068h\u2069i", "abcdefghi"],
    ["right-to-left letters and marks, kept", "\u05D0\u05D1\u200F.txt", "\u05D0\u05D1\u200F.txt"],
    ["a text at the limit", "x".repeat(OUTSIDE_TEXT_MAX), "x".repeat(OUTSIDE_TEXT_MAX)],
    ["a longer one, cut", "x".repeat(OUTSIDE_TEXT_MAX + 1), `${"x".repeat(OUTSIDE_TEXT_MAX)}…`],
    ["a cut inside a surrogate pair", `${"x".repeat(OUTSIDE_TEXT_MAX - 1)}${astral}`, `${"x".repeat(OUTSIDE_TEXT_MAX - 1)}…`],
    ["nothing", null, ""],
  ])("%s", (_name, text, shown) => {
    expect(displayText(text)).toBe(shown);
  });

  it("is isolated from the text around it", () => {
    render(
      <p>
        Input: <OutsideText text={"evil\u202Egpj.exe"} /> ; next
      </p>,
    );
    const isolated = screen.getByText("evilgpj.exe");
    expect(isolated.tagName).toBe("BDI");
  });
});
