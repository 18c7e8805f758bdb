#pragma once
// The files a task's child reads, as far as its words show them. They are bound read-only
// for its own run and for every run that starts while it runs; the kernel, not this
// reading, refuses the write, so a file missed here is missed only by a write through a
// name no reader knows.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::task {

// Each existing file that an input (a value of "-i") or a filter graph names: the value
// itself, every piece of it between FFmpeg's separators (concat:a|b, subfile,,...,:f,
// cache:f, movie=f), the files an image pattern (%d, %03d) or a glob matches, and the
// members of a concat list or a local playlist. Relative names are taken from cwd (our
// own folder when none).
std::vector<std::filesystem::path> files_read(std::vector<std::string> const& args, std::optional<std::string> const& cwd);

}
