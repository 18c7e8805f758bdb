import { Bot, FolderKanban, House, ListOrdered, type LucideIcon } from "lucide-react";
import type { ComponentType, SVGProps } from "react";
import { routePaths, type RoutePath } from "./routePaths";

export interface NavItem {
  labelKey: string;
  icon: LucideIcon | ComponentType<SVGProps<SVGSVGElement>>;
  href: RoutePath;
  badgeKey?: "unreadFinishedCount";
  disabled?: boolean;
}

export interface QuickAccessItem {
  label: string;
  icon: LucideIcon | ComponentType<SVGProps<SVGSVGElement>>;
  href: string;
  color: string;
}

// The sidebar's entries, top to bottom; a new page's entry is one row here.
export const navItems: NavItem[] = [
  { labelKey: "nav.home", icon: House, href: routePaths.home },
  { labelKey: "nav.tasks", icon: ListOrdered, href: routePaths.tasks, badgeKey: "unreadFinishedCount" },
  { labelKey: "nav.favorite_commands", icon: FolderKanban, href: routePaths.favoriteCommands },
  { labelKey: "nav.model_manager", icon: Bot, href: routePaths.modelManager },
  { labelKey: "nav.version_manager", icon: FolderKanban, href: routePaths.ffmpegVersionManager },
];

export const quickAccessItems: QuickAccessItem[] = [];
