#pragma once
// The well-known folders the page names by number (the path module's BaseDirectory).

#include "platform/error.hpp"

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

namespace ombrix::framework {

enum class BaseDirectory : std::uint16_t {
    Audio = 1,
    Cache,
    Config,
    Data,
    LocalData,
    Document,
    Download,
    Picture,
    Public,
    Video,
    Resource,
    Temp,
    AppConfig,
    AppData,
    AppLocalData,
    AppCache,
    AppLog,
    Desktop,
    Executable,
    Font,
    Home,
    Runtime,
    Template,
};

// The folder on this machine; folders of the application are named after `identifier`.
// A folder this system has no place for fails with "unknown path".
Result<std::filesystem::path> resolve_base_directory(BaseDirectory directory, std::string_view identifier);

// The number the page sends: 1 to 23 (0 names no folder).
Result<BaseDirectory> read_base_directory(nlohmann::json const& value);

}
