import { Globe } from "lucide-react";
import { useShown } from "@/hooks/useShown";
import { Button } from "@/components/ui/button";
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuTrigger } from "@/components/ui/dropdown-menu";
import { Fixed } from "@/components/ui/fixed-text";
import { fixedTexts } from "@/i18n/fixedTexts";
import { mergeClassNames } from "@/lib/utils";

// Each language under its own name, the same in every language.
const languages = [
  { code: "en", label: fixedTexts.language.en },
  { code: "zh", label: fixedTexts.language.zh },
] as const;

export function LanguageSwitcher() {
  const { i18n } = useShown();
  // A regional code such as zh-CN marks its language.
  const current = i18n.language ?? "";
  return (
    <DropdownMenu>
      <DropdownMenuTrigger asChild>
        <Button variant="secondary" size="icon-sm">
          <Globe className="size-4" />
          <Fixed className="sr-only" text={fixedTexts.language.switch} />
        </Button>
      </DropdownMenuTrigger>
      <DropdownMenuContent align="end" className="flex flex-col gap-1">
        {languages.map(({ code, label }) => {
          const active = current.startsWith(code);
          return (
            <DropdownMenuItem
              key={code}
              data-current={active || undefined}
              onSelect={() => void i18n.changeLanguage(code)}
              className={mergeClassNames(active ? "bg-accent font-bold" : "cursor-pointer")}
            >
              <Fixed text={label} />
            </DropdownMenuItem>
          );
        })}
      </DropdownMenuContent>
    </DropdownMenu>
  );
}
