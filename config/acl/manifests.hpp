#pragma once
// The permission manifests of the framework's core modules and plugins, as constant data.

#include "framework/acl/model.hpp"

namespace ombrix::config {

// The seventeen manifests, "core" to "updater".
framework::AclManifestMap acl_manifests();

}
