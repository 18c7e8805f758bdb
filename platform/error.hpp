#pragma once
// The error vocabulary of every layer: a code for our code, a message for the user.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace ombrix {

enum class Code {
    invalid_argument,
    not_found,
    denied,
    cancelled,
    io,
    unavailable,
    // A time limit ran out.
    timed_out,
    // This system cannot do it here; another way may (an archive format it cannot unpack).
    unsupported,
    // Stored bytes are not what they claim to be (a file that is no database, a corrupt one).
    damaged,
    internal,
};

struct Error {
    Code code { Code::internal };
    std::string message;
};

template<typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> make_error(Code code, std::string message)
{
    return std::unexpected(Error { code, std::move(message) });
}

// "op: strerror(errno)" style text for a failed system call.
Error from_errno(std::string_view operation, int error_number);

// The same text for a failure the standard library reports as an error_code.
Error from_error_code(std::string_view operation, std::error_code const& error);

}

// Early return on failure, like Ladybird's TRY. Works in functions returning Result<U>.
#define TRY(expression)                                                  \
    __extension__({                                                      \
        auto&& _try_result = (expression);                               \
        if (!_try_result.has_value())                                    \
            return std::unexpected(std::move(_try_result).error());      \
        std::move(_try_result).value();                                  \
    })

// For Result<void> expressions, where there is no value to yield.
#define TRY_VOID(expression)                                             \
    do {                                                                 \
        auto&& _try_result = (expression);                               \
        if (!_try_result.has_value())                                    \
            return std::unexpected(std::move(_try_result).error());      \
    } while (0)

// In coroutines: await into a local first (g++ 12 crashes on CO_TRY(co_await f())).
#define CO_TRY(local)                                                    \
    do {                                                                 \
        if (!(local).has_value())                                        \
            co_return std::unexpected(std::move(local).error());         \
    } while (0)
