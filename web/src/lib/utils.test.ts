import { fileBaseName, fileExtension, localDateTime, mergeClassNames } from "./utils";

describe("mergeClassNames", () => {
  it.each([
    ["later height wins", ["h-9 px-4", "h-12"], "px-4 h-12"],
    ["later background colour wins", ["bg-primary text-white", "bg-(--accent)"], "text-white bg-(--accent)"],
    ["same property under hover kept apart from the plain one", ["bg-primary hover:bg-primary/90", "bg-muted"], "hover:bg-primary/90 bg-muted"],
    ["different breakpoints both stay", ["text-base md:text-sm", "text-lg"], "md:text-sm text-lg"],
    ["padding axis overrides shorthand part", ["p-4", "px-2"], "p-4 px-2"],
    ["shorthand after axis drops the axis", ["px-2", "p-4"], "p-4"],
    ["token radius classes", ["rounded-md", "rounded-xl"], "rounded-xl"],
  ])("%s", (_name, inputs, expected) => {
    expect(mergeClassNames(...inputs)).toBe(expected);
  });

  it("accepts nested lists, objects, numbers and skips falsy values", () => {
    expect(mergeClassNames("a", ["b", ["c"]], { d: true, e: false, f: 1 }, 0, 7, null, undefined, false, "")).toBe("a b c d f 7");
  });
});

describe("file names", () => {
  it.each([
    ["C:\\clips\\Intro.Final.MP4", "Intro.Final", "mp4"],
    ["/home/u/video/clip.mkv", "clip", "mkv"],
    ["mixed/dir\\name.tar.GZ", "name.tar", "gz"],
    ["/home/u/a\\clip.tar.GZ", "a\\clip.tar", "gz"],
    [".gitignore", ".gitignore", undefined],
    ["dir/.env", ".env", undefined],
    ["notes.", "notes", ""],
    ["README", "README", undefined],
    ["folder/", "", undefined],
  ])("%s", (path, base, ext) => {
    expect(fileBaseName(path)).toBe(base);
    expect(fileExtension(path)).toBe(ext);
  });

  it.each([[""], [undefined], [null]])("empty or absent path %p", (path) => {
    expect(fileBaseName(path)).toBe("");
    expect(fileExtension(path)).toBeUndefined();
  });
});

describe("localDateTime", () => {
  it.each([
    ["a time of day", Date.UTC(2026, 11, 17, 7, 5, 9)],
    ["midnight", new Date(2026, 0, 1, 0, 0, 0).getTime()],
    ["the epoch", 0],
    ["the last instant a Date holds", 8.64e15],
  ])("writes %s as toLocaleString does", (_name, ms) => {
    expect(localDateTime(ms)).toBe(new Date(ms).toLocaleString());
  });

  // No "Invalid Date" in English on a Chinese page: a time that is none shows as the lists' "-".
  it.each([["past the last instant", 8.64e15 + 1], ["not a number", Number.NaN]])("writes %s as -", (_name, ms) => {
    expect(localDateTime(ms)).toBe("-");
  });
});
