// The sign-in dialog: opens the browser sign-in, waits up to 90 seconds for its callback,
// and takes a pasted callback URL or bare code by hand.
import type { Drawn, ShownTranslate } from "@/i18n/shown";
import { drawnText, Fixed } from "@/components/ui/fixed-text";
import type { FixedText } from "@/i18n/fixedTexts";
import { useEffect, useState } from "react";
import { Loader2 } from "lucide-react";
import { useShown } from "@/hooks/useShown";
import { toast } from "@/components/ui/sonner";
import { Button } from "@/components/ui/button";
import { OutsideText } from "@/components/ui/outside-text";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "@/components/ui/dialog";
import { Input } from "@/components/ui/input";
import { Progress } from "@/components/ui/progress";
import { errorMessage } from "@/lib/errorText";
import { outside } from "@/i18n/shown";
import {
  DESKTOP_AUTH_ERROR_EVENT,
  DESKTOP_AUTH_EXCHANGING_EVENT,
  DESKTOP_AUTH_SUCCESS_EVENT,
  exchangeDesktopOAuthCode,
  isDesktopOAuthAvailable,
  startDesktopOAuth,
  type DesktopAuthError,
  desktopAuthErrorText,
} from "./desktopAuth";
import { clearDesktopOAuthSession } from "./desktopAuthStore";

export type AuthDialogState = "idle" | "opening" | "pending_callback" | "exchanging" | "timeout" | "error" | "success";

export const CALLBACK_WAIT_SECONDS = 90;

export interface AuthDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onSuccess?: () => void;
}

type Translated = (translate: ShownTranslate) => Drawn | FixedText;
// A state setter takes a function as an update: this one is kept as the value.
const drawing = (draw: Translated) => () => draw;

const isBusy = (state: AuthDialogState) => state === "opening" || state === "exchanging";

const ShownError = ({ text }: { text: Drawn | FixedText }) => (typeof text === "string" ? <OutsideText text={text} /> : <Fixed text={text} />);

export function AuthDialog({ open, onOpenChange, onSuccess }: AuthDialogProps) {
  const { t } = useShown();
  const [state, setState] = useState<AuthDialogState>("idle");
  const [remaining, setRemaining] = useState(CALLBACK_WAIT_SECONDS);
  // Drawn in the language of the moment, as a toast is: a switch while it shows redraws it.
  const [shownError, setShownError] = useState<Translated | null>(null);
  const [field, setField] = useState("");
  const available = isDesktopOAuthAvailable();
  // Every opening starts afresh; the field keeps its text.
  const [shownOpen, setShownOpen] = useState(open);
  if (open !== shownOpen) {
    setShownOpen(open);
    if (open) {
      setState("idle");
      setShownError(null);
      setRemaining(CALLBACK_WAIT_SECONDS);
    }
  }

  useEffect(() => {
    if (!open || state !== "pending_callback") return;
    const tick = window.setInterval(() => setRemaining((seconds) => Math.max(0, seconds - 1)), 1000);
    const expire = window.setTimeout(() => setState("timeout"), CALLBACK_WAIT_SECONDS * 1000);
    return () => {
      window.clearInterval(tick);
      window.clearTimeout(expire);
    };
  }, [open, state]);

  useEffect(() => {
    if (!open) return;
    const exchanging = () => {
      setState("exchanging");
      setShownError(null);
    };
    const succeeded = () => {
      setState("success");
      setField("");
      setShownError(null);
      onOpenChange(false);
      onSuccess?.();
    };
    const failed = (event: Event) => {
      const detail = (event as CustomEvent<DesktopAuthError | undefined>).detail;
      setState("error");
      setShownError(drawing((tr) => desktopAuthErrorText(detail, tr, "auth.dialog.error.desktop_login_failed")));
      toast.error(() => drawnText(desktopAuthErrorText(detail, t, "auth.dialog.error.desktop_login_failed")));
    };
    window.addEventListener(DESKTOP_AUTH_EXCHANGING_EVENT, exchanging);
    window.addEventListener(DESKTOP_AUTH_SUCCESS_EVENT, succeeded);
    window.addEventListener(DESKTOP_AUTH_ERROR_EVENT, failed);
    return () => {
      window.removeEventListener(DESKTOP_AUTH_EXCHANGING_EVENT, exchanging);
      window.removeEventListener(DESKTOP_AUTH_SUCCESS_EVENT, succeeded);
      window.removeEventListener(DESKTOP_AUTH_ERROR_EVENT, failed);
    };
  }, [open, onOpenChange, onSuccess, t]);

  const busy = isBusy(state);
  const canStart = state === "idle" || state === "timeout" || state === "error";

  const startBrowser = async () => {
    if (!canStart) return;
    setShownError(null);
    setRemaining(CALLBACK_WAIT_SECONDS);
    setState("opening");
    try {
      await startDesktopOAuth();
      setState("pending_callback");
      toast.success(() => t("auth.dialog.toast.browser_opened"));
    } catch (error) {
      setState("error");
      // The failure's own message, as it came, or the page's words when it carries none.
      const shown = (tr: ShownTranslate) => outside(errorMessage(error)) || tr("auth.dialog.error.open_browser_failed");
      setShownError(drawing(shown));
      toast.error(() => shown(t));
    }
  };

  const cancel = () => {
    if (state !== "pending_callback") return;
    clearDesktopOAuthSession();
    setField("");
    setShownError(null);
    setRemaining(CALLBACK_WAIT_SECONDS);
    setState("idle");
  };

  const submit = async () => {
    if (busy) return;
    const text = field.trim();
    if (text === "") {
      toast.error(() => t("auth.dialog.error.input_code_first"));
      return;
    }
    setState("exchanging");
    try {
      await exchangeDesktopOAuthCode(text);
      setState("success");
      setField("");
      onOpenChange(false);
      onSuccess?.();
      toast.success(() => t("auth.dialog.toast.login_success"));
    } catch (error) {
      setState("error");
      // A sign-in typed by hand says what failed in the failure's own words, not mapped.
      const shown = (tr: ShownTranslate) => outside(errorMessage(error)) || tr("auth.dialog.error.desktop_login_failed");
      setShownError(drawing(shown));
      toast.error(() => shown(t));
    }
  };

  const statusText =
    state === "exchanging"
      ? t("auth.dialog.pending.exchanging")
      : state === "pending_callback"
        ? t("auth.dialog.pending.waiting_callback")
        : state === "timeout"
          ? t("auth.dialog.pending.timeout")
          : "";

  return (
    <Dialog open={open} onOpenChange={(next) => !next && onOpenChange(false)}>
      <DialogContent data-slot="auth-dialog" data-state-name={state} className="sm:max-w-xl">
        <DialogHeader>
          <DialogTitle>{t("auth.dialog.title")}</DialogTitle>
          <DialogDescription className="sr-only">{t("auth.dialog.title")}</DialogDescription>
        </DialogHeader>
        {!available ? (
          <p className="text-sm text-muted-foreground">{t("auth.dialog.desktop_oauth_unavailable")}</p>
        ) : (
          <div className="flex flex-col gap-3">
            <Button className="w-full" data-slot="browser-login" disabled={!canStart} onClick={() => void startBrowser()}>
              {state === "timeout" || state === "error"
                ? t("auth.dialog.actions.retry_browser_login")
                : t("auth.dialog.actions.browser_login")}
            </Button>
            {busy && (
              <p className="flex items-center gap-2 text-sm text-muted-foreground" data-slot="auth-status">
                <Loader2 className="size-4 animate-spin" />
                {statusText || t("auth.dialog.pending.processing")}
              </p>
            )}
            {!busy && statusText !== "" && (
              <p className="text-sm text-muted-foreground" data-slot="auth-status">
                {statusText}
              </p>
            )}
            {state === "pending_callback" && (
              <div className="flex flex-col gap-1">
                <Progress value={((CALLBACK_WAIT_SECONDS - remaining) / CALLBACK_WAIT_SECONDS) * 100} />
                <span className="text-xs text-muted-foreground" data-slot="auth-remaining">
                  {t("auth.dialog.pending.remaining_seconds", { seconds: remaining })}
                </span>
              </div>
            )}
            {(state === "pending_callback" || busy) && (
              <Button variant="outline" data-slot="cancel-login" disabled={state !== "pending_callback"} onClick={cancel}>
                {t("auth.dialog.actions.cancel_current_login")}
              </Button>
            )}
            <div className="flex flex-col gap-2">
              <Input
                data-slot="auth-manual-input"
                value={field}
                disabled={busy}
                placeholder={t("auth.dialog.debug.placeholder")}
                onChange={(event) => setField(event.target.value)}
              />
              <Button
                variant="secondary"
                className="self-end"
                data-slot="auth-manual-submit"
                disabled={busy || field.trim() === ""}
                onClick={() => void submit()}
              >
                {t("auth.dialog.debug.submit")}
              </Button>
            </div>
            {state === "error" && shownError !== null && (
              <p className="text-sm text-destructive" data-slot="auth-error">
                <ShownError text={shownError(t)} />
              </p>
            )}
          </div>
        )}
      </DialogContent>
    </Dialog>
  );
}
