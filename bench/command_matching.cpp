// Matching a command name: one length lookup and a few equal-length comparisons.

#include "src/command_table.hpp"

#include <benchmark/benchmark.h>

namespace {

void match_shipped_names(benchmark::State& state)
{
    auto const& table = ombrix::command_table();
    std::string_view const names[] = { "get_device_id", "report_client_log", "export_logs_archive", "get_my_files",
        "apply_remote_favorite_command_changes", "GET_DEVICE_ID", "x" };
    for (auto _ : state)
        for (auto name : names)
            benchmark::DoNotOptimize(table.find(name));
    state.SetItemsProcessed(state.iterations() * std::size(names));
}
BENCHMARK(match_shipped_names);

}
