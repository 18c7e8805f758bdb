#pragma once
// What every harness shares: the input as text, and a check that stops the run the way a
// sanitizer does, so that libFuzzer keeps the input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace ombrix::fuzz {

inline std::string_view text_of(std::uint8_t const* data, std::size_t size)
{
    return { reinterpret_cast<char const*>(data), size };
}

// The input cut at the first `separator`: what is before it and what is after (none after
// when it does not occur).
struct Split {
    std::string_view head;
    std::string_view rest;
};

inline Split split_at(std::string_view text, char separator)
{
    auto const at = text.find(separator);
    if (at == std::string_view::npos)
        return { text, {} };
    return { text.substr(0, at), text.substr(at + 1) };
}

[[noreturn]] inline void fail(char const* what, char const* file, int line)
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}

}

#define FUZZ_CHECK(condition) \
    ((condition) ? (void)0 : ::ombrix::fuzz::fail(#condition, __FILE__, __LINE__))
