#pragma once
// The updater's transfers over the program's own HTTP pieces: the release description
// through the catalogue's client, the package through the download engine.

#include "framework/updater/updater_plugin.hpp"

namespace ombrix::services {

framework::UpdaterTransport update_transport();

}
