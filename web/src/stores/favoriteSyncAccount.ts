// The account a pull cursor belongs to: the `sub` claim of the stored id token, else of the
// access token; none when neither carries one (the cursor is then not tied to an account).
import { getDesktopAuthItem } from "@/auth/desktopAuthStore";

function subject(token: string | null): string | undefined {
  const payload = token?.split(".")[1];
  if (!payload) return undefined;
  try {
    const base64 = payload.replace(/-/g, "+").replace(/_/g, "/");
    const padded = base64 + "=".repeat((4 - (base64.length % 4)) % 4);
    const bytes = Uint8Array.from(atob(padded), (c) => c.charCodeAt(0));
    const claims = JSON.parse(new TextDecoder().decode(bytes)) as { sub?: unknown };
    return typeof claims.sub === "string" && claims.sub !== "" ? claims.sub : undefined;
  } catch {
    return undefined;
  }
}

export function favoriteSyncAccount(): string | undefined {
  return subject(getDesktopAuthItem("auth:desktop:id_token")) ?? subject(getDesktopAuthItem("auth:desktop:access_token"));
}
