import { useRef, useState } from "react";
import { Download, MessageCircle } from "lucide-react";
import { useShown } from "@/hooks/useShown";
import { toast } from "@/components/ui/sonner";
import { Button } from "@/components/ui/button";
import { Fixed } from "@/components/ui/fixed-text";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "@/components/ui/dialog";
import { revealItemInDir } from "@/lib/reveal";
import { useAppStore } from "@/stores/app_store";
import { contactEntries, type ContactEntry } from "./contacts";

function ContactLink({ target }: { target: string }) {
  const web = /^https?:\/\//i.test(target);
  return (
    <a
      href={web ? target : `mailto:${target}`}
      {...(web ? { target: "_blank", rel: "noopener noreferrer" } : {})}
      className="text-primary hover:underline"
    >
      {target}
    </a>
  );
}

export function HelpDialog({ contacts = contactEntries }: { contacts?: ContactEntry[] }) {
  const { t } = useShown();
  const [open, setOpen] = useState(false);
  const [exporting, setExporting] = useState(false);
  // The state flag alone lets a second click through before the re-render disables the button.
  const running = useRef(false);

  const exportLogs = async () => {
    if (running.current) return;
    running.current = true;
    setExporting(true);
    try {
      const path = await useAppStore.getState().exportLogsArchive();
      toast.success(() => t("help.exportSuccess"));
      await revealItemInDir(path);
    } catch (error) {
      toast.error(() => t("help.exportFailed"));
      console.error("Export logs failed:", error);
    } finally {
      running.current = false;
      setExporting(false);
    }
  };

  return (
    <>
      <Button variant="secondary" size="sm" className="h-8 cursor-pointer shadow-none" onClick={() => setOpen(true)}>
        <MessageCircle className="size-4" />
        {t("help.button")}
      </Button>
      <Dialog open={open} onOpenChange={setOpen}>
        <DialogContent className="sm:max-w-lg">
          <DialogHeader>
            <DialogTitle>{t("help.title")}</DialogTitle>
          </DialogHeader>
          <div className="flex flex-col gap-4 text-sm text-muted-foreground">
            <DialogDescription asChild>
              <p>{t("help.description")}</p>
            </DialogDescription>
            <div data-slot="help-contacts" className="flex flex-col gap-2 rounded-lg border bg-muted/30 p-3">
              {contacts.map((c) => (
                <div key={c.target}>
                  <Fixed text={c.label} />
                  {": "}
                  <ContactLink target={c.target} />
                </div>
              ))}
            </div>
            <Button variant="outline" className="w-full cursor-pointer" disabled={exporting} onClick={() => void exportLogs()}>
              <Download className="size-4" />
              {exporting ? t("help.exporting") : t("help.exportLogs")}
            </Button>
          </div>
        </DialogContent>
      </Dialog>
    </>
  );
}
