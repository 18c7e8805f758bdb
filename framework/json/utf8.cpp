/*
 * Words a UTF-8 fault as cut-short input or as a bad sequence, counting an empty valid prefix as
 * one byte.
 */
#include "framework/json/utf8.hpp"

#include <fmt/format.h>

namespace ombrix::json {

std::string describe(Utf8Fault const& fault)
{
    if (fault.truncated)
        return fmt::format("incomplete utf-8 byte sequence from index {}", fault.index);
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}",
        fault.valid_prefix == 0 ? 1 : fault.valid_prefix, fault.index);
}

}
