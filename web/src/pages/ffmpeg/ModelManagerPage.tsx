// Placeholder until its own page is built.

export default function ModelManagerPage() {
  return <div data-page="model-manager" className="h-full w-full overflow-auto" />;
}
