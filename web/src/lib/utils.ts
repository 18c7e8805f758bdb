import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";
import { pathParts } from "@/lib/paths";

export type { ClassValue };

// Later utility classes win over earlier ones of the same kind, so a caller's className
// passed last replaces a component's own height, colour, padding, ...
export function mergeClassNames(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}

function lastSegment(path: string): string {
  const parts = pathParts(path);
  return parts[parts.length - 1] ?? "";
}

export function fileBaseName(path?: string | null): string {
  if (!path) return "";
  const name = lastSegment(path);
  const dot = name.lastIndexOf(".");
  return dot <= 0 ? name : name.slice(0, dot);
}

export function fileExtension(path?: string | null): string | undefined {
  if (!path) return undefined;
  const name = lastSegment(path);
  const dot = name.lastIndexOf(".");
  return dot <= 0 ? undefined : name.slice(dot + 1).toLowerCase();
}

// The local date and time as Date.prototype.toLocaleString writes it, from one formatter: each
// toLocaleString call makes a formatter of its own, a good part of what a list row costs.
const localDateTimeFormat = new Intl.DateTimeFormat(undefined, {
  year: "numeric",
  month: "numeric",
  day: "numeric",
  hour: "numeric",
  minute: "numeric",
  second: "numeric",
});

export function localDateTime(ms: number): string {
  return Number.isNaN(new Date(ms).getTime()) ? "-" : localDateTimeFormat.format(ms);
}
