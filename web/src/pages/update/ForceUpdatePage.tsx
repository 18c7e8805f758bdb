// Placeholder until its own page is built.

export default function ForceUpdatePage() {
  return <div data-page="force-update" className="h-full w-full overflow-auto" />;
}
