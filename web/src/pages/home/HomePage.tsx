// Placeholder until its own page is built.

export default function HomePage() {
  return <div data-page="home" className="h-full w-full overflow-auto" />;
}
