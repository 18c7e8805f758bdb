// The root layout; the update check and favourites synchronisation join it later.
import { Outlet } from "react-router";

export default function AuthLayout() {
  return <Outlet />;
}
