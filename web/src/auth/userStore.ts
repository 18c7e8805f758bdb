// The signed-in user as the account menu shows it; not persisted.
import { create } from "zustand";
import { getTokenIdentity } from "./desktopAuthStore";
import { getUserInfoApi, type UserInfo } from "./userApi";

export interface UserStore {
  userInfo: UserInfo | null;
  isLoading: boolean;
  isProfileRefreshing: boolean;
  isTokenPreview: boolean;
  fetchUserInfo: () => Promise<void>;
  clearUser: () => void;
}

export const useUserStore = create<UserStore>()((set) => ({
  userInfo: null,
  isLoading: false,
  isProfileRefreshing: false,
  isTokenPreview: false,
  fetchUserInfo: async () => {
    const identity = getTokenIdentity();
    if (identity) set({ userInfo: identity, isTokenPreview: true, isProfileRefreshing: true, isLoading: true });
    else set({ isLoading: true, isProfileRefreshing: false });
    try {
      const profile = await getUserInfoApi();
      set({ userInfo: profile, isLoading: false, isProfileRefreshing: false, isTokenPreview: false });
    } catch (error) {
      set({ isLoading: false, isProfileRefreshing: false, userInfo: identity, isTokenPreview: identity !== null });
      throw error;
    }
  },
  clearUser: () => set({ userInfo: null, isProfileRefreshing: false, isTokenPreview: false }),
}));
