import { useEffect, useState } from "react";
import { Check, Monitor, Moon, Sun, type LucideIcon } from "lucide-react";
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger } from "@/components/ui/dropdown-menu";
import { Fixed } from "@/components/ui/fixed-text";
import { fixedTexts, type FixedText } from "@/i18n/fixedTexts";
import { mergeClassNames } from "@/lib/utils";
import { useTheme } from "./useTheme";
import type { ThemeChoice } from "./themeContext";

// Fixed English labels in both languages, each drawn in its own language.
const entries: { value: ThemeChoice; label: FixedText; icon: LucideIcon }[] = [
  { value: "light", label: fixedTexts.theme.light, icon: Sun },
  { value: "dark", label: fixedTexts.theme.dark, icon: Moon },
  { value: "system", label: fixedTexts.theme.system, icon: Monitor },
];

export function ThemeToggle({ className }: { className?: string }) {
  const { theme, setTheme } = useTheme();
  const [mounted, setMounted] = useState(false);
  // eslint-disable-next-line react-hooks/set-state-in-effect -- the second render is the point: the control appears only once mounted
  useEffect(() => setMounted(true), []);
  // Nothing until mounted, so no icon is shown for a choice that is not known yet.
  if (!mounted) return null;

  const shown = entries.find((e) => e.value === theme) ?? entries[0];
  const ShownIcon = shown.icon;
  return (
    <DropdownMenu>
      <DropdownMenuTrigger
        data-theme-choice={shown.value}
        className={mergeClassNames(
          "inline-flex cursor-pointer items-center justify-center rounded-lg border border-transparent bg-secondary p-2 text-sm text-foreground outline-none transition-all duration-200 focus-visible:ring-[3px] focus-visible:ring-ring/50 hover:scale-[1.02] hover:bg-muted active:scale-[0.98]",
          className,
        )}
      >
        <ShownIcon className="size-[14px]" />
        <Fixed className="sr-only" text={shown.label} />
      </DropdownMenuTrigger>
      <DropdownMenuContent align="start" className="flex min-w-[100px] flex-col gap-1">
        {entries.map(({ value, label, icon: Icon }) => {
          const current = value === theme;
          return (
            <DropdownMenuItem
              key={value}
              data-current={current || undefined}
              onSelect={() => setTheme(value)}
              className={mergeClassNames(
                "justify-between px-3 py-2",
                current ? "bg-primary text-white focus:bg-primary focus:text-white" : "cursor-pointer",
              )}
            >
              <span className="flex items-center gap-2 font-medium">
                <Icon className="size-[14px]" />
                <Fixed text={label} />
              </span>
              {current && <Check className="size-[14px]" />}
            </DropdownMenuItem>
          );
        })}
      </DropdownMenuContent>
    </DropdownMenu>
  );
}
