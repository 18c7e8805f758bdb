export default function Welcome() {
  return (
    <main className="flex h-screen items-center justify-center gap-4">
      <img src="/icon-512.png" alt="" className="size-16" />
      <h1 className="text-2xl font-semibold" data-testid="welcome">OmbriX</h1>
    </main>
  );
}
