#pragma once
// The framework's plugins behind the commands the page calls. Each answers only the
// commands the page uses; any other name under its prefix is "not found".

#include "framework/plugins/plugin.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ombrix::framework {

// Plugins the application registers: open_url / reveal_item_in_dir (and the link-click
// script), get_current, restart / exit, read_dir / stat, open / message / ask / confirm.
std::unique_ptr<Plugin> make_opener_plugin();
std::unique_ptr<Plugin> make_deep_link_plugin();
std::unique_ptr<Plugin> make_process_plugin();
std::unique_ptr<Plugin> make_fs_plugin();
std::unique_ptr<Plugin> make_dialog_plugin();

// The running program's own file, read once at the first call (made at start-up, before
// an update can rename another file over that path).
std::filesystem::path const& own_executable();

// Core modules the framework adds itself: resolve_directory; name / version / identifier;
// close.
std::unique_ptr<Plugin> make_path_plugin();
std::unique_ptr<Plugin> make_app_plugin();
std::unique_ptr<Plugin> make_resources_plugin();

// The rid argument of a resource's commands, and the refusal of a number no resource has.
inline constexpr Required<std::uint64_t> resource_id = required<std::uint64_t>("rid", &read_up_to<UINT32_MAX>);
std::string invalid_resource_text(std::uint64_t rid);

// Objects the page holds by number (an update found by the updater, for example) until
// it closes them. Thread-safe.
class ResourceTable {
public:
    static ResourceTable& global();
    std::uint32_t add(std::shared_ptr<void> resource);
    std::shared_ptr<void> get(std::uint32_t rid) const;
    // False when no resource has that number.
    bool close(std::uint32_t rid);

private:
    mutable std::mutex m_mutex;
    std::map<std::uint32_t, std::shared_ptr<void>> m_resources;
    std::uint32_t m_next = 1;
};

}
