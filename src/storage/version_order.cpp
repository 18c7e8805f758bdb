/*
 * Orders version texts by walking both at once, comparing digit runs by value and other characters
 * as bytes, and offers that order to SQLite as a collation.
 */
#include "src/storage/version_order.hpp"

#include <sqlite3.h>
#include <string>

namespace ombrix::storage {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}

int compare_version_text(std::string_view a, std::string_view b)
{
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            // Leading zeros say nothing of the value; then the longer run is the larger
            // number, and runs of one length compare digit by digit.
            while (i < a.size() && a[i] == '0')
                ++i;
            while (j < b.size() && b[j] == '0')
                ++j;
            auto const start_a = i, start_b = j;
            while (i < a.size() && is_digit(a[i]))
                ++i;
            while (j < b.size() && is_digit(b[j]))
                ++j;
            // Comparing lengths and then digits avoids converting to an integer, so long runs
            // cannot overflow. "7.100" against "7.99" compares "100" with "99", and three digits
            // beat two. A run of zeros alone becomes empty and sorts before other numbers.
            auto const run_a = a.substr(start_a, i - start_a), run_b = b.substr(start_b, j - start_b);
            if (run_a.size() != run_b.size())
                return run_a.size() < run_b.size() ? -1 : 1;
            if (auto const order = run_a.compare(run_b); order != 0)
                return order < 0 ? -1 : 1;
            continue;
        }
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        ++i;
        ++j;
    }
    // The text with something left over comes later: "7.6" is before "7.6.1".
    if (i < a.size() || j < b.size())
        return i < a.size() ? 1 : -1;
    auto const bytes = a.compare(b);
    return bytes == 0 ? 0 : (bytes < 0 ? -1 : 1);
}

bool register_version_collation(sqlite3* db)
{
    auto const compare = [](void*, int size_a, void const* a, int size_b, void const* b) {
        // SQLite gives each text as a pointer and a length, with no promise of a closing zero
        // byte.
        return compare_version_text({ static_cast<char const*>(a), static_cast<std::size_t>(size_a) },
            { static_cast<char const*>(b), static_cast<std::size_t>(size_b) });
    };
    return sqlite3_create_collation_v2(db, std::string(version_collation).c_str(), SQLITE_UTF8, nullptr, compare, nullptr)
        == SQLITE_OK;
}

}
