#include "framework/log/log.hpp"

#include <cstdio>

namespace ombrix::log {

// Placeholder sink until the file output lands: standard output only.
void write(Level level, std::string_view target, std::string_view message)
{
    if (level > Level::Info)
        return;
    static constexpr char const* names[] = { "", "ERROR", "WARN", "INFO", "DEBUG", "TRACE" };
    std::fprintf(stdout, "[%s][%.*s] %.*s\n", names[static_cast<int>(level)], int(target.size()), target.data(),
        int(message.size()), message.data());
    std::fflush(stdout);
}

}
