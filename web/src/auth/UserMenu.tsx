// The account menu at the end of the header: a sign-in button while signed out, the user's
// name, e-mail and sign-out while signed in.
import { outside } from "@/i18n/shown";
import { drawnText } from "@/components/ui/fixed-text";
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { Loader2, LogOut, User } from "lucide-react";
import { useShown } from "@/hooks/useShown";
import { toast } from "@/components/ui/sonner";
import { analyticsManager } from "@/analytics";
import { Badge } from "@/components/ui/badge";
import { Button } from "@/components/ui/button";
import { displayText, OutsideText } from "@/components/ui/outside-text";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuLabel,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "@/components/ui/dropdown-menu";
import { accountSync } from "./accountSync";
import { AuthDialog } from "./AuthDialog";
import { errorMessage, failureText } from "@/lib/errorText";
import { DESKTOP_AUTH_ERROR_EVENT, DESKTOP_AUTH_SUCCESS_EVENT, desktopAuthErrorText, type DesktopAuthError } from "./desktopAuth";
import { clearDesktopAuth, hasDesktopAccessToken } from "./desktopAuthStore";
import { isAuthRejection, signOutApi } from "./userApi";
import { useUserStore } from "./userStore";

export function UserMenu() {
  const { t } = useShown();
  // The texts of the moment for callbacks: t (and the i18n object given with it) change at a
  // language switch, and a switch must not load the profile again (the account button would
  // spin for up to 15 s, then say "Profile synced").
  const translate = useRef(t);
  useLayoutEffect(() => {
    translate.current = t;
  });
  const [dialogOpen, setDialogOpen] = useState(false);
  const [signedIn, setSignedIn] = useState(hasDesktopAccessToken);
  const refreshSeen = useRef(false);
  const { userInfo, isLoading, isProfileRefreshing, isTokenPreview, fetchUserInfo, clearUser } = useUserStore();

  // The signed-in flag follows the store whenever the dialog opens or closes.
  const changeDialog = useCallback((open: boolean) => {
    setDialogOpen(open);
    setSignedIn(hasDesktopAccessToken());
  }, []);

  const signOutLocally = useCallback(() => {
    analyticsManager.reset();
    clearDesktopAuth();
    setSignedIn(false);
    clearUser();
    refreshSeen.current = false;
    accountSync().resetSyncState();
  }, [clearUser]);

  // Only the server's rejection of the sign-in ends it; a server that cannot be reached
  // leaves the tokens, and the identity they carry stands in for the profile.
  const loadProfile = useCallback(async () => {
    try {
      await fetchUserInfo();
    } catch (error) {
      if (isAuthRejection(error)) {
        signOutLocally();
        toast.error(failureText(error, () => translate.current("auth.user_menu.toast.fetch_user_failed")));
      } else {
        console.warn("profile not loaded; showing the identity of the stored tokens", errorMessage(error));
      }
    }
  }, [fetchUserInfo, signOutLocally]);

  useEffect(() => {
    if (!signedIn) return;
    // eslint-disable-next-line react-hooks/set-state-in-effect -- the profile is the outside state; its store shows the load
    void loadProfile();
  }, [signedIn, loadProfile]);

  useEffect(() => {
    if (signedIn && hasDesktopAccessToken()) void accountSync().syncNow({ silent: true }).catch(() => undefined);
  }, [signedIn]);

  useEffect(() => {
    const succeeded = () => {
      setDialogOpen(false);
      setSignedIn(true);
      toast.success(() => t("auth.user_menu.toast.desktop_login_success"));
    };
    const failed = (event: Event) => {
      const detail = (event as CustomEvent<DesktopAuthError | undefined>).detail;
      toast.error(() => drawnText(desktopAuthErrorText(detail, translate.current, "auth.user_menu.toast.desktop_login_failed")));
    };
    window.addEventListener(DESKTOP_AUTH_SUCCESS_EVENT, succeeded);
    window.addEventListener(DESKTOP_AUTH_ERROR_EVENT, failed);
    return () => {
      window.removeEventListener(DESKTOP_AUTH_SUCCESS_EVENT, succeeded);
      window.removeEventListener(DESKTOP_AUTH_ERROR_EVENT, failed);
    };
  }, [t]);

  useEffect(() => {
    if (!signedIn) return;
    if (isProfileRefreshing) {
      refreshSeen.current = true;
      return;
    }
    if (!refreshSeen.current) return;
    refreshSeen.current = false;
    if (!isTokenPreview) toast.success(() => translate.current("auth.user_menu.toast.profile_synced"));
  }, [signedIn, isProfileRefreshing, isTokenPreview]);

  const id = userInfo?.id;
  const email = userInfo?.email;
  const name = userInfo?.name;
  useEffect(() => {
    if (id) analyticsManager.identify(id, { email, name });
  }, [id, email, name]);

  const signOut = async () => {
    if (userInfo) {
      try {
        await signOutApi();
      } catch {
        toast.error(() => t("auth.user_menu.toast.sign_out_failed"));
        return;
      }
    }
    signOutLocally();
    toast.success(() => t("auth.user_menu.toast.signed_out"));
  };

  const onDialogSuccess = () => {
    changeDialog(false);
    void loadProfile();
  };

  if (isLoading) {
    return (
      <Button variant="ghost" size="icon" className="size-8" disabled data-slot="user-menu-loading" aria-label={t("auth.user_menu.status.syncing_profile")}>
        <Loader2 className="size-4 animate-spin" />
      </Button>
    );
  }

  if (signedIn) {
    return (
      <DropdownMenu>
        <DropdownMenuTrigger asChild>
          <Button variant="ghost" size="icon" className="size-8" data-slot="user-menu-trigger" aria-label={outside(displayText(name)) || t("auth.user_menu.default_user")}>
            <User className="size-4" />
          </Button>
        </DropdownMenuTrigger>
        <DropdownMenuContent align="end" className="min-w-48" data-slot="user-menu">
          <DropdownMenuLabel className="flex flex-col gap-0.5">
            <span className="font-semibold break-all" data-slot="user-menu-name">
              {name ? <OutsideText text={name} /> : t("auth.user_menu.default_user")}
            </span>
            {email ? (
              <span className="text-xs font-normal text-muted-foreground break-all" data-slot="user-menu-email">
                <OutsideText text={email} />
              </span>
            ) : null}
            {isTokenPreview ? (
              <Badge variant="secondary" className="mt-1 w-fit" data-slot="user-menu-basic">
                {t("auth.user_menu.status.basic_profile_mode")}
              </Badge>
            ) : null}
          </DropdownMenuLabel>
          <DropdownMenuSeparator />
          <DropdownMenuItem variant="destructive" data-slot="user-menu-logout" onSelect={() => void signOut()}>
            <LogOut className="size-4" />
            {t("auth.user_menu.actions.logout")}
          </DropdownMenuItem>
        </DropdownMenuContent>
      </DropdownMenu>
    );
  }

  return (
    <>
      <Button variant="outline" size="sm" data-slot="user-menu-login" onClick={() => changeDialog(true)}>
        {t("auth.user_menu.actions.login")}
      </Button>
      <AuthDialog open={dialogOpen} onOpenChange={changeDialog} onSuccess={onDialogSuccess} />
    </>
  );
}
