#include "framework/acl/authority.hpp"

namespace ombrix::framework {

// Everything passes until the compiled grant is in place.
Result<void> AclAuthority::check(std::string_view, std::string_view) const
{
    return {};
}

}
