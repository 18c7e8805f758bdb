// Catches rendering errors outside the router's own error views.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { CrashPage } from "./CrashPage";

interface Props {
  children?: ReactNode;
  fallback?: ReactNode;
}

interface State {
  hasError: boolean;
  error: unknown;
}

export class AppErrorBoundary extends Component<Props, State> {
  state: State = { hasError: false, error: undefined };

  static getDerivedStateFromError(error: unknown): State {
    return { hasError: true, error };
  }

  componentDidCatch(error: unknown, errorInfo: ErrorInfo): void {
    console.error("1 Uncaught error:", { error, errorInfo });
  }

  handleReset = (): void => {
    this.setState({ hasError: false, error: undefined });
  };

  render(): ReactNode {
    if (!this.state.hasError) return this.props.children;
    if (this.props.fallback !== undefined) return this.props.fallback;
    return <CrashPage error={this.state.error} resetErrorBoundary={this.handleReset} />;
  }
}
