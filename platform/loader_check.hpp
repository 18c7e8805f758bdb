#pragma once
// Whether the system's dynamic loader finds everything a program needs, asked of the loader
// itself: its list mode maps the program and each library it needs and checks every symbol
// version they ask for, its trace with every binding made now finds each symbol, and neither
// starts anything of them. For a program that is to replace one that
// runs (an update), where the bytes alone cannot say whether this machine has its libraries.

#include "platform/error.hpp"

#include <chrono>
#include <filesystem>
#include <string_view>

namespace ombrix::platform {

// A static program needs nothing. A dynamic one must name the loader this program runs with
// (the same file), and the loader must list and bind it without a complaint: the complaint
// (the missing library, the symbol version not found, the undefined symbol) or the status it
// ended with is the refusal.
// shown names the program in messages.
Result<void> check_loader_resolves(std::filesystem::path const& program, std::string_view shown,
    std::chrono::milliseconds limit = std::chrono::seconds(10));

}
