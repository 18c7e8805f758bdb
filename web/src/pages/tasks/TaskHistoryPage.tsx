// Placeholder until its own page is built.

export default function TaskHistoryPage() {
  return <div data-page="tasks" className="h-full w-full overflow-auto" />;
}
