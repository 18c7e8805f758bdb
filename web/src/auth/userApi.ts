// The maker's server as the account menu uses it: the profile and the sign-out.
import { readServerEnvelope } from "@/bridge/envelopes";
import { readRecord, type RecordTable } from "@/bridge/records";
import { apiBaseUrl } from "@/lib/apiBase";
import { outside, type Outside } from "@/i18n/shown";
import { ShownFailure } from "@/lib/errorText";
import { readServerJson } from "@/lib/serverReply";
import { getDesktopAccessToken } from "./desktopAuthStore";

export interface UserInfo {
  id: string;
  name: string;
  email: string;
}

const userInfoTable: RecordTable<UserInfo> = {
  id: { kind: "text", key: true },
  name: { kind: "text" },
  email: { kind: "text" },
};

export const PROFILE_TIMEOUT_MS = 15_000;

// A failed profile request. Only a rejection of the sign-in itself ends the local sign-in;
// a server that is down or slow says nothing about the tokens.
export class UserInfoError extends ShownFailure {
  readonly authRejected: boolean;
  // Only a server's own words are shown; the rest gives the page's text.
  constructor(message: string, authRejected = false, shownText: Outside = outside("")) {
    super(message, shownText);
    this.name = "UserInfoError";
    this.authRejected = authRejected;
  }
}

export function isAuthRejection(error: unknown): boolean {
  return error instanceof UserInfoError && error.authRejected;
}

const NO_AUTH = /\bno auth\b/i;

export async function getUserInfoApi(base: string = apiBaseUrl): Promise<UserInfo> {
  if (base === "") throw new UserInfoError("VITE_BASE_API_URL is not configured");
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), PROFILE_TIMEOUT_MS);
  const token = getDesktopAccessToken();
  let response: Response;
  try {
    response = await fetch(`${base}/api/user/get-user-info`, {
      method: "POST",
      credentials: "include",
      headers: token ? { Authorization: `Bearer ${token}` } : {},
      signal: controller.signal,
    });
  } catch (error) {
    console.warn("getUserInfoApi error", JSON.stringify(error));
    throw error;
  } finally {
    clearTimeout(timer);
  }
  if (response.status === 401 || response.status === 403)
    throw new UserInfoError("Failed to fetch user info", true);
  if (response.status < 200 || response.status > 299) throw new UserInfoError("Failed to fetch user info");
  const body = readServerEnvelope(await readServerJson(response));
  if (body.code !== 0 || body.data === undefined || body.data === null) {
    const server = body.message;
    throw new UserInfoError(server || "Failed to fetch user info", body.code === 401 || body.code === 403 || NO_AUTH.test(server), outside(server));
  }
  const profile = readRecord<UserInfo>(body.data, userInfoTable);
  if (!profile) throw new UserInfoError("Failed to fetch user info");
  return profile;
}

// Any answer counts as done; only a request that cannot be made fails.
export async function signOutApi(base: string = apiBaseUrl): Promise<void> {
  await fetch(`${base}/api/auth/sign-out`, {
    method: "POST",
    credentials: "include",
    headers: { "Content-Type": "application/json" },
    body: "{}",
  });
}
