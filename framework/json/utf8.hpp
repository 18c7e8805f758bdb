#pragma once
// UTF-8 checks shared by the JSON reader, the writer and the row readers: the platform's
// validator, and its faults in the reader's vocabulary.

#include "platform/utf8.hpp"

#include <string>

namespace ombrix::json {

using platform::Utf8Fault;
using platform::find_utf8_fault;
using platform::is_valid_utf8;
using platform::to_valid_utf8;

// The text of a UTF-8 fault, in the reader's vocabulary.
std::string describe(Utf8Fault const& fault);

}
