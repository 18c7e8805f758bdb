import { outside, type Shown } from "@/i18n/shown";
import { createRef, useState } from "react";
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
import { entriesWithin, outsideSentence } from "./outside-sentence";
import { displayText, OUTSIDE_TEXT_MAX, OutsideText } from "./outside-text";
import { TextTooltip, Tooltip, TooltipContent, TooltipProvider, TooltipTrigger, type TooltipSide } from "./tooltip";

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
    // Fixed in every language, and read as English.
    expect(screen.getByText("Close")).toHaveAttribute("lang", "en");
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

  it("isolates the name, drops its direction controls, shortens its real ends and shows it whole on hover", async () => {
    // Longer than any cut the page makes before drawing: the end shown is the name's own.
    const name = `\u202E${"a".repeat(70_000)}${"\u05D0".repeat(3)}.mkv`;
    render(<EllipsisName name={name} startCount={3} endCount={6} className="text-lg" />);
    const label = document.querySelector('[data-slot="ellipsis-name"]') as HTMLElement;
    expect(label.tagName).toBe("BDI");
    expect(label.textContent).toBe("aaa...\u05D0\u05D0.mkv");
    expect(label).not.toHaveAttribute("title");
    expect(label).toHaveClass("text-lg");
    expect(label).not.toHaveClass("text-sm");
    await userEvent.hover(label);
    const tip = await screen.findByRole("tooltip");
    expect(tip.textContent).toBe(displayText(name));
  });

  it("is reached with Tab when shortened, and its focus opens the whole name as its description", async () => {
    render(
      <div>
        <EllipsisName name="short" />
        <EllipsisName name="a_very_long_video_name.mp4" />
      </div>,
    );
    await userEvent.tab();
    const focused = document.activeElement as HTMLElement;
    expect(focused.textContent).toBe("a_very...me.mp4");
    const tip = await screen.findByRole("tooltip");
    expect(tip.textContent).toBe("a_very_long_video_name.mp4");
    expect(focused).toHaveAttribute("aria-describedby", tip.id);
    // The whole name needs no stop of its own.
    await userEvent.tab({ shift: true });
    expect(document.activeElement).toBe(document.body);
  });
});

describe("outside text", () => {
  const astral = "\u{1F600}";
  const half = OUTSIDE_TEXT_MAX / 2;
  it.each([
    ["a name that reverses itself", "evil\u202Egpj.exe", "evilgpj.exe"],
    ["every embedding, override and isolate", "a\u202Ab\u202Bc\u202Cd\u202De\u2066f\u2067g\u2068h\u2069i", "abcdefghi"],
    ["right-to-left letters kept, the invisible strong marks dropped", "\u05D0\u05D1\u200F.txt\u200E\u061C", "\u05D0\u05D1.txt"],
    ["two marks that turn a name around", "\u200Fjpg.exe\u200F", "jpg.exe"],
    ["a text at the limit", "x".repeat(OUTSIDE_TEXT_MAX), "x".repeat(OUTSIDE_TEXT_MAX)],
    // Both ends kept: the first lines say what failed, the last one (FFmpeg's) says why.
    ["a longer one, cut in the middle", `${"h".repeat(half)}${"m".repeat(10)}${"t".repeat(half)}`, `${"h".repeat(half)}…${"t".repeat(half - 1)}`],
    ["a cut inside a surrogate pair on either side", `${"x".repeat(half - 1)}${astral.repeat(8)}${"y".repeat(half - 2)}`,
      `${"x".repeat(half - 1)}…${"y".repeat(half - 2)}`],
    ["nothing", null, ""],
  ])("%s", (_name, text, shown) => {
    expect(displayText(text)).toBe(shown);
    expect(displayText(text).length).toBeLessThanOrEqual(OUTSIDE_TEXT_MAX);
  });

  it("drops exactly the characters of the property Bidi_Control, every code point swept", () => {
    const property = /^\p{Bidi_Control}$/u;
    const dropped: number[] = [];
    for (let point = 0; point <= 0x10ffff; point++) {
      const text = `a${String.fromCodePoint(point)}b`;
      const shown = displayText(text);
      if (property.test(String.fromCodePoint(point))) {
        dropped.push(point);
        expect(shown).toBe("ab");
      } else if (shown !== text) {
        expect.fail(`U+${point.toString(16)} was changed`);
      }
    }
    // The marks are in the property: a list of the controls alone misses them.
    expect(dropped).toEqual(expect.arrayContaining([0x061c, 0x200e, 0x200f, 0x202e, 0x2066, 0x2069]));
    expect(dropped).toHaveLength(12);
  });

  it("keeps a task's whole error, its eighth line included", () => {
    // What the native side sends at most: eight lines of 512 bytes, each marked as cut.
    const lines = Array.from({ length: 8 }, (_, i) => `${String(i + 1).repeat(512)} [line cut: 99999 more bytes dropped]`);
    expect(displayText(lines.join("\n"))).toBe(lines.join("\n"));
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

  it("isolates each outside value of a sentence on its own, without its direction controls", () => {
    render(
      <p>
        {outsideSentence((values) => `Copied ${values.name} to ${values.folder} (${values.count})` as Shown, {
          name: "\u202Eשלום.mp4",
          folder: "/out/עולם",
          count: 3,
        })}
      </p>,
    );
    const sentence = document.querySelector('[data-slot="outside-sentence"]') as HTMLElement;
    expect(sentence.textContent).toBe("Copied שלום.mp4 to /out/עולם (3)");
    expect([...sentence.querySelectorAll("bdi")].map((b) => b.textContent)).toEqual(["שלום.mp4", "/out/עולם", "3"]);
  });

  it.each([
    ["all that fit", ["a.mp4", "b.mp4"], 100, ["a.mp4", "b.mp4"]],
    ["none past the room, said by …", ["aaaa", "bbbb", "cccc"], 9, ["aaaa", "…"]],
    ["the one that does not fit cut", ["aaaa", "bbbbbbbbbb"], 12, ["aaaa", "bb…bb"]],
    ["one that does not fit among others left out", ["aaaa", "bbbbbbbbbb", "c"], 12, ["aaaa", "…"]],
    ["without their direction controls", ["\u202Eשלום.mp4"], 100, ["שלום.mp4"]],
  ])("shows a list's entries within its room: %s", (_name, entries, max, shown) => {
    expect(entriesWithin(entries, max)).toEqual(shown);
  });
});

describe("TextTooltip", () => {
  it("is its trigger alone until asked, keeps the trigger's handlers and ref, and shows one box at a time", async () => {
    const ref = createRef<HTMLButtonElement>();
    const clicked = vi.fn();
    const { container } = render(
      <div>
        <TextTooltip text={outside("one")}>
          <button ref={ref} type="button" onClick={clicked}>
            a
          </button>
        </TextTooltip>
        <TextTooltip text={outside("two")}>
          <span>b</span>
        </TextTooltip>
      </div>,
    );
    // No element of its own while closed: the trigger only tells its state.
    expect(container.innerHTML).toBe(
      '<div><button type="button" data-state="closed" data-slot="tooltip-trigger">a</button>' +
        '<span data-state="closed" data-slot="tooltip-trigger">b</span></div>',
    );
    const a = screen.getByRole("button", { name: "a" });
    expect(ref.current).toBe(a);

    await userEvent.hover(a);
    const one = await screen.findByRole("tooltip");
    expect(one).toHaveTextContent("one");
    expect(a).toHaveAttribute("aria-describedby", one.id);
    await userEvent.hover(screen.getByText("b"));
    await waitFor(() => expect(screen.getAllByRole("tooltip").map((tip) => tip.textContent)).toEqual(["two"]));
    expect(a).not.toHaveAttribute("aria-describedby");

    // A press is no request for it, nor the focus the press gives.
    await userEvent.click(a);
    expect(clicked).toHaveBeenCalledTimes(1);
    expect(a).toHaveFocus();
    expect(screen.queryByRole("tooltip")).toBeNull();
    // The keyboard's focus is; Escape shuts it.
    await userEvent.tab();
    await userEvent.tab({ shift: true });
    expect(await screen.findByRole("tooltip")).toHaveTextContent("one");
    await userEvent.keyboard("{Escape}");
    expect(screen.queryByRole("tooltip")).toBeNull();
  });

  it("has the compound form: a provider and a root that add no element, a trigger, a box only while open", async () => {
    const { container } = render(
      <TooltipProvider>
        <Tooltip>
          <TooltipTrigger data-testid="trigger">i</TooltipTrigger>
          <TooltipContent>
            <span>whole</span>
          </TooltipContent>
        </Tooltip>
      </TooltipProvider>,
    );
    expect(container.innerHTML).toBe('<button type="button" data-testid="trigger" data-slot="tooltip-trigger" data-state="closed">i</button>');
    const trigger = screen.getByRole("button", { name: "i" });
    Object.assign(trigger, { getBoundingClientRect: () => new DOMRect(100, 300, 20, 20) });
    await userEvent.hover(trigger);
    const box = await screen.findByRole("tooltip");
    expect(box).toHaveAttribute("data-slot", "tooltip-content");
    expect(trigger).toHaveAttribute("data-state", "open");
    // No offset unless asked: the box's bottom meets the trigger's top.
    await waitFor(() => expect(parseFloat(box.style.top) + box.offsetHeight).toBe(300));
    await userEvent.unhover(trigger);
    await waitFor(() => expect(screen.queryByRole("tooltip")).toBeNull());
  });

  it("opens at once inside a provider that asks for a delay", async () => {
    render(
      <TooltipProvider delayDuration={700}>
        <Tooltip>
          <TooltipTrigger>i</TooltipTrigger>
          <TooltipContent>whole</TooltipContent>
        </Tooltip>
      </TooltipProvider>,
    );
    await userEvent.hover(screen.getByRole("button", { name: "i" }));
    // Asked now, not after a wait: the box is there the moment the pointer rests.
    expect(screen.getByRole("tooltip")).toHaveTextContent("whole");
  });

  // A field's own description (its hint, its error) is kept while the tooltip adds its own.
  it("adds its box to the trigger's own description while open, and gives that back when shut", async () => {
    render(
      <>
        <p id="hint">hint</p>
        <TextTooltip text={outside("whole")}>
          <input aria-label="field" aria-describedby="hint" />
        </TextTooltip>
      </>,
    );
    const field = screen.getByRole("textbox", { name: "field" });
    await userEvent.tab();
    const tip = await screen.findByRole("tooltip");
    expect(field).toHaveAttribute("aria-describedby", `hint ${tip.id}`);
    await userEvent.tab();
    await waitFor(() => expect(screen.queryByRole("tooltip")).toBeNull());
    expect(field).toHaveAttribute("aria-describedby", "hint");
  });

  it("a part outside its tooltip says so", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<TooltipTrigger>i</TooltipTrigger>)).toThrow("TooltipTrigger must be used within Tooltip");
  });

  // jsdom's window is 1024 by 768; the box is 200 by 100.
  it.each<[string, TooltipSide, [number, number, number, number], TooltipSide, number, number]>([
    ["above, where there is room", "top", [400, 300, 40, 20], "top", 320, 194],
    ["below, when above has no room", "top", [400, 10, 40, 20], "bottom", 320, 36],
    ["above, when below has none", "bottom", [400, 740, 40, 20], "top", 320, 634],
    ["kept inside the right edge", "top", [1000, 300, 20, 20], "top", 816, 194],
    ["kept inside the left edge", "bottom", [0, 300, 20, 20], "bottom", 8, 326],
    ["to the left, centred on the trigger", "left", [900, 300, 30, 30], "left", 694, 265],
    ["to the right, when the left has no room", "left", [20, 300, 30, 30], "right", 56, 265],
  ])("is placed %s", async (_name, asked, [x, y, width, height], side, left, top) => {
    const size = vi.spyOn(HTMLElement.prototype, "offsetWidth", "get").mockReturnValue(200);
    const tall = vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockReturnValue(100);
    render(
      <TextTooltip text={outside("text")} side={asked}>
        <button type="button">t</button>
      </TextTooltip>,
    );
    const trigger = screen.getByRole("button");
    trigger.getBoundingClientRect = () => new DOMRect(x, y, width, height);
    await userEvent.hover(trigger);
    const box = await screen.findByRole("tooltip");
    expect(box.dataset.side).toBe(side);
    expect([box.style.left, box.style.top]).toEqual([`${left}px`, `${top}px`]);
    size.mockRestore();
    tall.mockRestore();
  });

  it("opens on the focus of its trigger, and the keys scroll its long text", async () => {
    render(
      <TextTooltip text={outside("line\n".repeat(200))}>
        <button type="button">detail</button>
      </TextTooltip>,
    );
    await userEvent.tab();
    await screen.findByRole("tooltip");
    const area = document.querySelector('[data-slot="tooltip-scroll"]') as HTMLElement;
    // jsdom lays nothing out: a box of 100 pixels over 1,000 of text.
    Object.defineProperty(area, "clientHeight", { configurable: true, value: 100 });
    Object.defineProperty(area, "scrollHeight", { configurable: true, value: 1000 });
    const steps: [string, number][] = [
      ["{ArrowDown}", 40],
      ["{ArrowDown}", 80],
      ["{PageDown}", 167.5],
      ["{ArrowUp}", 127.5],
      ["{End}", 900],
      ["{PageDown}", 900],
      ["{PageUp}", 812.5],
      ["{Home}", 0],
    ];
    const seen = [];
    for (const [key] of steps) {
      await userEvent.keyboard(key);
      seen.push(area.scrollTop);
    }
    expect(seen).toEqual(steps.map(([, top]) => top));
    expect(screen.getByRole("button", { name: "detail" })).toHaveFocus();
  });
});
