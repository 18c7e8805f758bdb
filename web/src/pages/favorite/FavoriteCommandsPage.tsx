// Placeholder until its own page is built.

export default function FavoriteCommandsPage() {
  return <div data-page="favorite-commands" className="h-full w-full overflow-auto" />;
}
