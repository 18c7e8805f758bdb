#pragma once
// Decides whether a window may call a framework or plugin command ("plugin:M|C").

#include "platform/error.hpp"

#include <string_view>

namespace ombrix::framework {

class AclAuthority {
public:
    // Success, or Error{denied, "Command " + name + " not allowed by ACL"}.
    Result<void> check(std::string_view command_name, std::string_view window_label) const;
};

}
