#pragma once
// The main window's grant, its global scopes, and the authority built from them.

#include "framework/acl/authority.hpp"

#include <span>
#include <string>

namespace ombrix::config {

// The permission references the main window's capability names, in order; expanding
// them over acl_manifests() gives exactly main_grant() and main_global_scopes().
std::span<std::string const> main_capability();

// The 129 granted command keys, each with its local "main" entries.
framework::AclCommandMap main_grant();

// "fs" (11 path values) and "opener" (4 URL values).
std::map<std::string, framework::AclScope> main_global_scopes();

framework::AclAuthority acl_authority();

}
