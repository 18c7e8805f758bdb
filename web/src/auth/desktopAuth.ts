// Desktop sign-in's entry points for callback URLs. Until sign-in is built, no URL is taken.

export interface DesktopAuthError {
  code: "state_mismatch" | "session_expired" | "code_invalid" | "network_error" | "token_exchange_failed" | "unknown_error";
  message: string;
}

export async function handleDesktopAuthCallback(_url: string): Promise<boolean> {
  return false;
}

export function mapDesktopAuthError(error: unknown): DesktopAuthError {
  const message = error instanceof Error ? error.message : String(error);
  return { code: "unknown_error", message };
}
