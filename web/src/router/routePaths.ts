// The paths of the pages that the navigation reaches, written here and nowhere else: the
// route table and the navigation entries both take them from this object.
export const routePaths = {
  home: "/",
  favoriteCommands: "/favorite/commands",
  tasks: "/tasks",
  ffmpegVersionManager: "/ffmpeg/version-manager",
  modelManager: "/ffmpeg/model-manager",
  forceUpdate: "/force-update",
} as const;

export type RoutePath = (typeof routePaths)[keyof typeof routePaths];
