import { describe, expect, it } from "vitest";
import { FailedRow } from "@/components/ui/failed-row";
import { toast } from "@/components/ui/sonner";
import { TextTooltip } from "@/components/ui/tooltip";
import { shownTranslate } from "@/hooks/useShown";
import { fixedTexts } from "@/i18n/fixedTexts";
import { outsideSentence } from "@/components/ui/outside-sentence";
import { errorText, failureText, ShownFailure } from "@/lib/errorText";
import { ManagerFrame } from "@/pages/ffmpeg/ManagerFrame";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { SearchBox } from "@/components/ui/search-box";
import { outside } from "./shown";

// What the type checker keeps (tsc reads this file; an expected error that does not come fails
// the build): a literal reaches a place that draws text by no road, however it is held.
function refused() {
  const label = "Delete";
  const choice = label.length > 2 ? "Yes" : "No";
  const labels = { ok: "OK" } as const;
  // @ts-expect-error a literal held in a const
  toast.error(label);
  // @ts-expect-error either side of a choice
  toast(choice);
  // @ts-expect-error an object of labels
  toast.success(labels.ok, { description: outside("x") });
  // @ts-expect-error String("...")
  toast.info(String("Saved"));
  // @ts-expect-error a function that gives a literal
  toast.warning(() => "Done");
  // @ts-expect-error a description
  toast(outside("x"), { description: "More" });
  // @ts-expect-error a button's label
  toast(outside("x"), { action: { label: "Retry", onClick: () => undefined } });
  // @ts-expect-error a text tooltip's text
  void (<TextTooltip text="Copy">{<button />}</TextTooltip>);
  // @ts-expect-error a failed row's title
  void (<FailedRow slot="s" colSpan={1} title="Failed" failure={outside("")} />);
  // @ts-expect-error a failure's fallback
  void failureText(null, () => "Failed");
  // @ts-expect-error errorText's fallback
  void errorText(null, "Failed");
  // @ts-expect-error a sentence around outside values
  toast.success(outsideSentence(() => "Deleted", { name: "clip.mp4" }));
  // @ts-expect-error a failure's shown text, which errorText draws as it stands
  void errorText(new ShownFailure("request failed", "Request failed"));
  // @ts-expect-error a failure whose shown text is its message
  void errorText(new ShownFailure("Request failed"));
  const hint = "Search";
  // @ts-expect-error a field's placeholder held in a const
  void (<Input placeholder={hint} />);
  // @ts-expect-error a search field's name held in a const
  void (<SearchBox aria-label={hint} />);
  // @ts-expect-error a button's name held in a const
  void (<Button aria-label={hint} />);
  // @ts-expect-error a button's title held in a const
  void (<Button title={hint} />);
  // @ts-expect-error a page frame's description
  void (<ManagerFrame page="p" title={outside("")} description="Downloads">{null}</ManagerFrame>);
}

function accepted(t: ReturnType<typeof shownTranslate>) {
  toast.error(() => t("toast.load_failed"));
  toast.success(fixedTexts.log.copied);
  toast(outside("clip.mp4"), { description: failureText(null, () => t("x")) });
  void (<TextTooltip text={outside("/tmp/a.mp4")}>{<button />}</TextTooltip>);
  void (<FailedRow slot="s" colSpan={1} title={t("failed")} failure={errorText(null)} />);
  toast.success(outsideSentence((values) => t("deleted", values), { name: "clip.mp4" }));
  void errorText(new ShownFailure("request failed: 500", outside("账号已停用")));
  void (<ManagerFrame page="p" title={t("title")} description={t("description")}>{null}</ManagerFrame>);
  void (<SearchBox placeholder={t("search")} aria-label={t("search")} title={outside("a")} />);
  void (<Button aria-label={t("close")} title={outside("/tmp/a.mp4")} />);
}

describe("the drawn-text type", () => {
  it("is made by the page's t, the fixed texts and outside() alone (the checks above are the type checker's)", () => {
    expect([typeof refused, typeof accepted]).toEqual(["function", "function"]);
    expect(outside(null)).toBe("");
    expect(outside(7.1)).toBe("7.1");
    expect(shownTranslate((key) => `<${key}>`)("a.b")).toBe("<a.b>");
  });
});
