#pragma once
// The user's protected credential store (the Secret Service through libsecret): text
// values under one application schema, each found by its key. Every call blocks on the
// session bus; run it on the blocking pool.

#include "platform/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ombrix::platform {

// The value stored under key, or none.
Result<std::optional<std::string>> secret_lookup(std::string_view key);
// Replaces any value under key; label is what a keyring manager shows.
Result<void> secret_store(std::string_view key, std::string_view value, std::string_view label);
// Removing a key that holds nothing is no failure.
Result<void> secret_clear(std::string_view key);

}
