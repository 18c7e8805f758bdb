// Saves the workbench's current command line as a new favourite.
import { useId, useRef, useState, type FormEvent } from "react";
import { useShown } from "@/hooks/useShown";
import { toast } from "@/components/ui/sonner";
import { Button } from "@/components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "@/components/ui/dialog";
import { Input } from "@/components/ui/input";
import { failureText } from "@/lib/errorText";
import { cutStart } from "@/lib/textCut";
import { useFavoriteCommandsStore } from "@/stores/favoriteCommandsStore";

export const FAVORITE_TITLE_PROPOSAL_LENGTH = 32;
// The longest texts the native side keeps for a favourite, in UTF-16 code units of the trimmed
// text, as a field counts them; past them it refuses the save in its own English words.
export const favoriteBounds = { title: 80, description: 2000, command: 32768 } as const;

// The trimmed command's start, in whole characters of at most 32 UTF-16 code units, or the
// untitled text.
export function proposedFavoriteTitle(commandText: string, untitled: string): string {
  const trimmed = commandText.trim();
  return trimmed === "" ? untitled : cutStart(trimmed, FAVORITE_TITLE_PROPOSAL_LENGTH);
}

interface Props {
  open: boolean;
  onOpenChange(open: boolean): void;
  commandText: string;
  initialTitle: string;
}

// Mounted afresh at every opening (keyed by the workbench), so its fields start anew.
export function SaveFavoriteDialog({ open, onOpenChange, commandText, initialTitle }: Props) {
  const { t } = useShown("ffmpeg", { keyPrefix: "homePage" });
  const [title, setTitle] = useState(initialTitle);
  const [description, setDescription] = useState("");
  const [saving, setSaving] = useState(false);
  const titleRef = useRef<HTMLInputElement>(null);
  const formId = useId();

  const command = commandText.trim();
  const commandTooLong = command.length > favoriteBounds.command;

  const save = async () => {
    if (saving) return;
    const trimmedTitle = title.trim();
    if (trimmedTitle === "") {
      toast.warning(() => t("toast.favorite_title_required"));
      return;
    }
    if (command === "") {
      toast.warning(() => t("toast.command_empty"));
      return;
    }
    if (commandTooLong) return;
    const trimmedDescription = description.trim();
    setSaving(true);
    try {
      await useFavoriteCommandsStore.getState().save({
        title: trimmedTitle,
        command,
        ...(trimmedDescription === "" ? {} : { description: trimmedDescription }),
      });
      onOpenChange(false);
      toast.success(() => t("toast.favorite_saved"));
    } catch (error) {
      toast.error(failureText(error, () => t("toast.favorite_save_failed")));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent
        data-slot="save-favorite-dialog"
        className="sm:max-w-lg"
        // The title is what the dialog asks for first: it opens there, its proposal selected.
        onOpenAutoFocus={(event) => {
          const field = titleRef.current;
          if (!field) return;
          event.preventDefault();
          field.focus();
          field.select();
        }}
      >
        <DialogHeader>
          <DialogTitle>{t("dialog.title")}</DialogTitle>
          <DialogDescription>{t("dialog.desc")}</DialogDescription>
        </DialogHeader>
        {/* A form, so that Enter in the title saves as the Save button does. */}
        <form
          id={formId}
          data-slot="favorite-form"
          className="flex flex-col gap-3"
          onSubmit={(event: FormEvent<HTMLFormElement>) => {
            event.preventDefault();
            if (!commandTooLong) void save();
          }}
        >
          <label className="flex flex-col gap-1.5 text-sm font-medium">
            {t("dialog.title_label")}
            <Input
              ref={titleRef}
              data-slot="favorite-title"
              value={title}
              maxLength={favoriteBounds.title}
              placeholder={t("dialog.title_placeholder")}
              onChange={(event) => setTitle(event.target.value)}
            />
            <LimitNote length={title.length} max={favoriteBounds.title} />
          </label>
          <label className="flex flex-col gap-1.5 text-sm font-medium">
            {t("dialog.desc_label")}
            <textarea
              data-slot="favorite-description"
              value={description}
              rows={3}
              maxLength={favoriteBounds.description}
              placeholder={t("dialog.desc_placeholder")}
              onChange={(event) => setDescription(event.target.value)}
              className="border-input placeholder:text-muted-foreground dark:bg-input/30 focus-visible:border-ring focus-visible:ring-ring/50 min-h-16 w-full resize-y rounded-md border bg-transparent px-3 py-2 text-sm font-normal shadow-xs outline-none focus-visible:ring-[3px]"
            />
            <LimitNote length={description.length} max={favoriteBounds.description} />
          </label>
          {commandTooLong && (
            <p data-slot="favorite-command-too-long" role="alert" className="text-destructive text-sm">
              {t("dialog.command_too_long", { length: command.length, max: favoriteBounds.command })}
            </p>
          )}
        </form>
        <DialogFooter>
          <Button variant="outline" data-slot="favorite-cancel" disabled={saving} onClick={() => onOpenChange(false)}>
            {t("actions.cancel")}
          </Button>
          <Button type="submit" form={formId} data-slot="favorite-save" disabled={saving || commandTooLong}>
            {saving ? t("actions.saving") : t("actions.save")}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

// Said once a field holds all it may: the field takes no more.
function LimitNote({ length, max }: { length: number; max: number }) {
  const { t } = useShown("ffmpeg", { keyPrefix: "homePage" });
  if (length < max) return null;
  return (
    <span data-slot="favorite-limit" role="status" className="text-muted-foreground text-xs font-normal">
      {t("dialog.limit_reached", { max })}
    </span>
  );
}
