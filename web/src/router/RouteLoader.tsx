// The start-up spinner of the page document, reused while a page or its texts load.
export function RouteLoader() {
  return (
    <div className="loader-wrapper" data-slot="route-loader">
      <div className="loader" />
    </div>
  );
}
