#pragma once
// The application's own commands, and the dispatcher the framework hands their calls to.

#include "src/command.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace ombrix {

// Rows in dispatch order: by name length, then as listed. Matching a name costs one
// length lookup and a comparison with each name of that length.
class CommandTable {
public:
    static constexpr std::size_t max_name_length = 64;

    explicit CommandTable(std::vector<CommandRow> rows);

    CommandRow const* find(std::string_view name) const;
    std::span<CommandRow const> rows() const { return m_rows; }

    // Starts the named command's job, which then owns the call; false (call untouched)
    // when no row has that exact name.
    bool dispatch(framework::Invoke& call) const;

private:
    struct Range {
        std::size_t begin { 0 };
        std::size_t end { 0 };
    };
    std::vector<CommandRow> m_rows;
    std::array<Range, max_name_length + 1> m_by_length {};
};

// The shipped table. A command joins it when its body exists; until then its name
// answers "Command X not found" like any unknown name.
CommandTable const& command_table();

// The commands that read or change the FFmpeg catalogue's rows: at start-up they wait for
// the catalogue synchronisation, every other command only for storage.
bool needs_catalogue(std::string_view name);

// The dispatcher that run registers with the application builder.
bool invoke_handler(framework::Invoke& call);

}
