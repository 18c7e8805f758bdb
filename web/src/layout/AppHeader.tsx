import { ChevronLeft } from "lucide-react";
import { useShown } from "@/hooks/useShown";
import { useLocation, useNavigate } from "react-router";
import { UserMenu } from "@/auth/UserMenu";
import { Button } from "@/components/ui/button";
import { HelpDialog } from "@/help/HelpDialog";
import { LanguageSwitcher, ThemeToggle } from "@/theme";
import { navItems } from "@/router/navItems";
import { belongsToDestination } from "./navigationRules";

const destinations = navItems.map((item) => item.href);

export function AppHeader() {
  const { t } = useShown();
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const showBack = !belongsToDestination(pathname, destinations);

  const goBack = () => {
    if (window.history.length > 1) navigate(-1);
    else navigate("/", { replace: true });
  };

  return (
    <header data-slot="app-header" className="flex items-center justify-between gap-3 px-4 py-2">
      <div className="flex items-center">
        {showBack && (
          <Button
            variant="ghost"
            size="sm"
            className="h-8 p-2 has-[>svg]:px-2"
            data-slot="back-button"
            aria-label={t("header.back")}
            onClick={goBack}
          >
            <ChevronLeft className="size-4" />
          </Button>
        )}
      </div>
      <div className="flex items-center gap-3">
        <ThemeToggle />
        <LanguageSwitcher />
        <HelpDialog />
        <UserMenu />
      </div>
    </header>
  );
}
