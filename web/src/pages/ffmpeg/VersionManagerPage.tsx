// Placeholder until its own page is built.
import { useTranslation } from "react-i18next";

export default function VersionManagerPage() {
  // Its namespace is loaded by the page itself, not by the route.
  useTranslation("ffmpeg");
  return <div data-page="version-manager" className="h-full w-full overflow-auto" />;
}
