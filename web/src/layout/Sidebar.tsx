import { motion, type Variants } from "motion/react";
import { useShown } from "@/hooks/useShown";
import { useLocation, useNavigate } from "react-router";
import { mergeClassNames } from "@/lib/utils";
import { useAppStore } from "@/stores/app_store";
import { navItems, quickAccessItems, type NavItem } from "@/router/navItems";
import { badgeText, isEntryActive } from "./navigationRules";
import { SidebarProvider } from "./SidebarProvider";
import { SidebarToggle } from "./SidebarToggle";
import { useSidebar } from "./useSidebar";

const ease = "easeOut";
const column: Variants = {
  hidden: { opacity: 0 },
  show: { opacity: 1, transition: { duration: 0.25, ease, delayChildren: 0.05, staggerChildren: 0.06 } },
};
const navGroup: Variants = {
  hidden: { opacity: 0 },
  show: { opacity: 1, transition: { staggerChildren: 0.05 } },
};
const piece: Variants = {
  hidden: { opacity: 0, x: -6 },
  show: { opacity: 1, x: 0, transition: { duration: 0.25, ease } },
};

export function Sidebar() {
  return (
    <SidebarProvider>
      <SidebarPanel />
    </SidebarProvider>
  );
}

function SidebarPanel() {
  const { open } = useSidebar();
  return (
    <motion.aside
      data-slot="sidebar"
      data-state={open ? "expanded" : "collapsed"}
      initial={{ opacity: 0, x: -8, width: open ? "10rem" : "4.25rem" }}
      animate={{ opacity: 1, x: 0, width: open ? "10rem" : "4.25rem" }}
      transition={{ duration: 0.25, ease }}
      className="relative flex h-full shrink-0 flex-col border-r border-border bg-sidebar"
    >
      <motion.div variants={column} initial="hidden" animate="show" className="flex min-h-0 flex-1 flex-col">
        <BrandBlock />
        <motion.nav variants={navGroup} className="flex min-h-0 flex-1 flex-col gap-2 p-3">
          {navItems.map((item) => (
            <motion.div key={item.href} variants={piece}>
              <NavEntry item={item} />
            </motion.div>
          ))}
          <QuickAccessSection />
        </motion.nav>
      </motion.div>
      <SidebarToggle />
    </motion.aside>
  );
}

function BrandBlock() {
  const { t } = useShown();
  const { open } = useSidebar();
  return (
    // Collapsed, 1.25rem on both sides would leave less than the 2rem image: centre it instead.
    <motion.div variants={piece} className={mergeClassNames("py-4", open ? "px-5" : "px-0")}>
      <div className={mergeClassNames("flex h-9 items-center gap-2", !open && "justify-center")}>
        <img src="/icon-512.png" alt="" className="size-8 shrink-0 rounded-(--radius)" />
        <div
          data-slot="sidebar-brand-text"
          className={mergeClassNames("flex min-w-0 flex-col leading-tight", open ? "opacity-100" : "hidden opacity-0")}
        >
          <span className="text-xs text-muted-foreground">{t("sidebar.brand_name")}</span>
          <span className="text-sm font-bold">{t("sidebar.brand_tagline")}</span>
        </div>
      </div>
    </motion.div>
  );
}

function NavEntry({ item }: { item: NavItem }) {
  const { t } = useShown();
  const { open } = useSidebar();
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const unread = useAppStore((s) => s.unreadFinishedCount);
  const active = isEntryActive(item.href, pathname);
  const badge = item.badgeKey === "unreadFinishedCount" ? badgeText(unread) : null;
  const Icon = item.icon;
  const label = t(item.labelKey);
  return (
    <button
      type="button"
      data-slot="sidebar-entry"
      data-active={active || undefined}
      aria-current={active ? "page" : undefined}
      // The label may be cut short or, collapsed, not shown: the tooltip and the name keep it.
      aria-label={open ? undefined : label}
      title={label}
      onClick={() => navigate(item.href)}
      className={mergeClassNames(
        "group relative flex h-11 w-full items-center gap-3 rounded-(--radius) px-2 text-left transition-all active:scale-[0.98]",
        active ? "bg-accent/80 text-accent-foreground" : "cursor-pointer hover:bg-accent/80",
      )}
    >
      <span
        aria-hidden
        className={mergeClassNames(
          "absolute inset-y-0 left-0 w-1 rounded-r-full bg-accent transition-opacity",
          active ? "opacity-100" : "opacity-0 group-hover:opacity-70",
        )}
      />
      <span
        data-slot="sidebar-entry-icon"
        className={mergeClassNames(
          "flex shrink-0 items-center justify-center rounded-[calc(var(--radius)+4px)] transition-all [&_svg]:size-5",
          open ? "size-8" : "size-7",
          active ? "bg-accent text-accent-foreground" : "bg-muted group-hover:scale-105 group-hover:bg-accent/60",
        )}
      >
        <Icon />
      </span>
      <span
        data-slot="sidebar-entry-label"
        className={mergeClassNames(
          // Two lines at most: "Version Manager" does not fit one beside its icon.
          "line-clamp-2 text-sm leading-tight font-medium break-words",
          active ? "text-accent-foreground" : "text-foreground",
          open ? "opacity-100" : "hidden opacity-0",
        )}
      >
        {label}
      </span>
      {badge !== null && (
        <span
          data-slot="sidebar-entry-badge"
          className="ml-auto inline-flex h-4 min-w-4 items-center justify-center rounded-full bg-[oklch(63.7%_0.237_25.331)] px-1 text-[0.625rem] font-semibold text-white"
        >
          {badge}
        </span>
      )}
    </button>
  );
}

function QuickAccessSection() {
  const { t } = useShown();
  const { open } = useSidebar();
  // Read so the section follows the store once the catalogue has entries.
  useAppStore((s) => s.pinnedPaths);
  useAppStore((s) => s.recentPaths);
  return (
    <motion.div variants={piece} className="flex min-h-0 flex-1 flex-col">
      <div
        data-slot="sidebar-quick-access-heading"
        className={mergeClassNames(
          "px-3 py-2 text-xs font-medium text-foreground/50",
          open ? "visible opacity-100" : "invisible opacity-0",
        )}
      >
        {t("sidebar.quick_access")}
      </div>
      <div className="hide-scrollbar mt-1 min-h-0 flex-1 overflow-y-auto">
        {quickAccessItems.map((q) => (
          <div key={q.href}>{t(q.label)}</div>
        ))}
      </div>
    </motion.div>
  );
}
