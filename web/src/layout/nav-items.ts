import { Bot, FolderKanban, House, ListOrdered, type LucideIcon } from "lucide-react";
import type { ComponentType, SVGProps } from "react";

export interface NavItem {
  labelKey: string;
  icon: LucideIcon | ComponentType<SVGProps<SVGSVGElement>>;
  href: string;
  badgeKey?: "unreadFinishedCount";
  disabled?: boolean;
}

export interface QuickAccessItem {
  label: string;
  icon: LucideIcon | ComponentType<SVGProps<SVGSVGElement>>;
  href: string;
  color: string;
}

// The navigation table as the shell shows it; the route module owns the same table.
export const navItems: NavItem[] = [
  { labelKey: "nav.home", icon: House, href: "/" },
  { labelKey: "nav.tasks", icon: ListOrdered, href: "/tasks", badgeKey: "unreadFinishedCount" },
  { labelKey: "nav.favorite_commands", icon: FolderKanban, href: "/favorite/commands" },
  { labelKey: "nav.model_manager", icon: Bot, href: "/ffmpeg/model-manager" },
  { labelKey: "nav.version_manager", icon: FolderKanban, href: "/ffmpeg/version-manager" },
];

export const quickAccessItems: QuickAccessItem[] = [];
