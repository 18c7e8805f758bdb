/*
 * Runs jobs through `join_blocking` on the global runtime and checks what the awaiting side gets.
 * A job's own value or error arrives unchanged, while an exception becomes an error text instead
 * of escaping.
 */
#include "framework/runtime/runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

using namespace ombrix;
using framework::join_blocking;
using framework::Runtime;

namespace {

template<typename F>
Result<std::string> joined(F work)
{
    // The coroutine reads `work` from the closure, a temporary that lives until the end of this
    // statement. `block_on` must therefore finish within it.
    return Runtime::global().block_on([work]() mutable -> asio::awaitable<Result<std::string>> {
        auto result = co_await join_blocking("export_logs_archive", std::move(work));
        co_return result;
    }());
}

}

TEST(JoinBlocking, PassesTheWorksOwnResultThrough)
{
    auto const caller = std::this_thread::get_id();
    EXPECT_EQ(joined([caller]() -> Result<std::string> {
        return std::this_thread::get_id() == caller ? "on the caller" : "elsewhere";
    }).value(), "elsewhere");
    EXPECT_EQ(joined([]() -> Result<std::string> { return make_error(Code::not_found, "no log files found"); }).error().message,
        "no log files found");
}

TEST(JoinBlocking, AThrowingJobBecomesTheJoinText)
{
    struct Row {
        int line;
        std::function<Result<std::string>()> work;
        std::string pattern;
    };
    // Quotes, backslash and newline in the message come back escaped. The thrown int carries no
    // message, and since MatchesRegex matches the whole text, nothing may follow "panicked".
    Row const rows[] = {
        { __LINE__, []() -> Result<std::string> { throw std::runtime_error("say \"hi\"\\\n"); },
            R"(\[JOIN:export_logs_archive\] task [0-9]+ panicked with message "say \\"hi\\"\\\\\\n")" },
        { __LINE__, []() -> Result<std::string> { throw 42; }, R"(\[JOIN:export_logs_archive\] task [0-9]+ panicked)" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        auto const result = joined(row.work);
        ASSERT_FALSE(result);
        EXPECT_THAT(result.error().message, testing::MatchesRegex(row.pattern));
    }
}
