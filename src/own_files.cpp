#include "src/own_files.hpp"

#include "config/app_config.hpp"
#include "framework/log/log.hpp"
#include "framework/plugins/builtin_plugins.hpp"
#include "platform/paths.hpp"
#include "src/storage/db.hpp"

namespace ombrix {

task::OwnFiles program_own_files()
{
    task::OwnFiles own;
    if (auto target = storage::database_target(); target && target->kind == storage::DatabaseTarget::Kind::File) {
        own.files.push_back(target->path);
        for (std::string_view suffix :
            { std::string_view("-wal"), std::string_view("-shm"), std::string_view("-journal"), storage::instance_lock_suffix })
            own.files.push_back(target->path.string() + std::string(suffix));
    }
    if (auto logs = log::app_log_dir())
        own.files.push_back(*logs / log::app_settings(*logs).file_name);
    own.files.push_back(framework::own_executable());
    if (auto data = platform::local_data_dir())
        own.folders.push_back(*data / std::string(config::identifier) / "webview");
    return own;
}

}
