#include "src/own_files.hpp"

#include "config/app_config.hpp"
#include "framework/log/log.hpp"
#include "framework/plugins/builtin_plugins.hpp"
#include "framework/updater/package_install.hpp"
#include "platform/paths.hpp"
#include "src/single_instance.hpp"
#include "src/storage/db.hpp"

namespace ombrix {

services::OwnFiles program_own_files()
{
    services::OwnFiles own;
    if (auto target = storage::database_target(); target && target->kind == storage::DatabaseTarget::Kind::File) {
        own.files.push_back(target->path);
        for (auto& companion : storage::database_companions(target->path))
            own.files.push_back(std::move(companion));
        own.files.push_back(storage::instance_lock_file(target->path));
    }
    if (auto logs = log::app_log_dir())
        own.files.push_back(*logs / log::app_settings(*logs).file_name);
    own.files.push_back(framework::own_executable());
    // The way back an update keeps until this program has started.
    own.files.push_back(framework::previous_executable(framework::own_executable()));
    // Whole folders: the database where DATABASE_URL does not move it, the set-aside ones,
    // builds, models, download archives and extraction folders; the log and the web view's
    // store. What comes into them later is covered too.
    if (auto data = platform::local_data_dir()) {
        own.folders.push_back(*data / "ombrix");
        own.folders.push_back(*data / std::string(config::identifier));
    }
    // Out of sight, not read-only: a task could still connect to the socket or rename a
    // file onto it.
    if (auto instance = instance_folder()) {
        own.hidden.push_back(*instance);
        own.sockets.push_back(*instance / instance_socket_name);
    }
    for (auto const port : instance_ports())
        own.ports.push_back(port);
    return own;
}

}
