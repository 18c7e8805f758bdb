#pragma once
// The order of version texts by their numbers: each run of digits compares by its value
// ("7.100" after "7.99", "7.60" after "7.6"), every other byte as a byte. Texts equal by
// that (as "7.06" and "7.6") are told apart by their bytes, so the order is total.
// Registered on every connection as the collation version_order.

#include <string_view>

struct sqlite3;

namespace ombrix::storage {

inline constexpr std::string_view version_collation = "version_order";

// Negative, zero or positive, as a is before, equal to or after b.
int compare_version_text(std::string_view a, std::string_view b);

// Adds the collation to a connection; false when SQLite refused it.
bool register_version_collation(sqlite3* db);

}
