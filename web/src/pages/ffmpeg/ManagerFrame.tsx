import type { ReactNode } from "react";
import type { Shown } from "@/i18n/shown";

// The frame the FFmpeg build and model managers share, so the two pages keep one look: a
// scrolling page with a centred column under its title and description.
export function ManagerFrame({
  page,
  title,
  description,
  children,
}: {
  page: string;
  title: Shown;
  description: Shown;
  children: ReactNode;
}) {
  return (
    <div data-page={page} className="h-full w-full overflow-auto">
      <div className="mx-auto flex max-w-6xl flex-col gap-6 p-6">
        <header className="flex flex-col gap-1">
          <h1 className="text-2xl font-semibold tracking-tight">{title}</h1>
          <p className="text-muted-foreground text-sm">{description}</p>
        </header>
        {children}
      </div>
    </div>
  );
}
