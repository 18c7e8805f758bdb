// The update guard on a real database file: counting, pruning at the exact millisecond,
// the stored reasons, and its four commands through the shipped command table.

#include "framework/runtime/runtime.hpp"
#include "src/storage/db.hpp"
#include "src/storage/updater_guard.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/published_pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ombrix::tests {
namespace {

using records::UpdaterGuardStatus;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Json = nlohmann::json;

constexpr std::int64_t day = 86'400'000;
constexpr std::int64_t t0 = 1'800'000'000'000;

class Guard : public PublishedPool {
protected:
    void SetUp() override
    {
        PublishedPool::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(storage::init_updater_guard(*m_pool, m_clock).has_value());
    }

    UpdaterGuardStatus status()
    {
        auto got = storage::updater_guard_status(*m_pool, m_clock);
        EXPECT_TRUE(got.has_value()) << got.error().message;
        return got.value_or(UpdaterGuardStatus {});
    }
    UpdaterGuardStatus fail(std::optional<std::string> reason = "offline")
    {
        auto got = storage::report_update_failure(*m_pool, m_clock, reason);
        EXPECT_TRUE(got.has_value()) << got.error().message;
        return got.value_or(UpdaterGuardStatus {});
    }
    UpdaterGuardStatus succeed()
    {
        auto got = storage::report_update_success(*m_pool, m_clock);
        EXPECT_TRUE(got.has_value()) << got.error().message;
        return got.value_or(UpdaterGuardStatus {});
    }
    void insert(int success, std::int64_t created_at)
    {
        ASSERT_TRUE(m_pool->execute("INSERT INTO updater_guard_event (success, reason, created_at) VALUES (?1, NULL, ?2)", success, created_at));
    }
    std::vector<std::string> rows()
    {
        auto query = m_pool->query("SELECT success, ifnull(reason, 'NULL'), created_at FROM updater_guard_event ORDER BY id");
        auto all = query->fetch_all([](storage::Row const& row) {
            return fmt::format("{}|{}|{}", row.int64(0), row.text(1), row.int64(2));
        });
        return all.value_or(std::vector<std::string> {});
    }

    std::int64_t m_now = t0;
    Clock m_clock = [this] { return m_now; };
};

MATCHER_P3(IsStatus, force, count, last_success, "")
{
    return arg.should_force_update == force && arg.effective_fail_count == count && arg.last_success_at_ms == last_success;
}

TEST_F(Guard, TwentyFailuresForceAndASuccessClearsThem)
{
    EXPECT_THAT(status(), IsStatus(false, 0, std::nullopt));
    for (int i = 1; i < 20; ++i) {
        m_now = t0 + i;
        EXPECT_THAT(fail(), IsStatus(false, i, std::nullopt));
    }
    m_now = t0 + 20;
    EXPECT_THAT(fail(), IsStatus(true, 20, std::nullopt));
    for (int i = 21; i <= 25; ++i) {
        m_now = t0 + i;
        fail();
    }
    m_now = t0 + day;
    EXPECT_THAT(succeed(), IsStatus(false, 0, t0 + day));
    EXPECT_THAT(rows(), ElementsAre(fmt::format("1|NULL|{}", t0 + day)));
}

TEST_F(Guard, FailureWindowEdgeIsCountedAndAMillisecondOlderIsPruned)
{
    insert(0, t0);
    m_now = t0 + storage::update_fail_window_ms;
    EXPECT_THAT(status(), IsStatus(false, 1, std::nullopt));
    EXPECT_EQ(rows().size(), 1u);
    m_now += 1;
    EXPECT_THAT(status(), IsStatus(false, 0, std::nullopt));
    EXPECT_THAT(rows(), IsEmpty());
}

TEST_F(Guard, SuccessRetentionEdgeStaysAndAMillisecondOlderIsDeleted)
{
    insert(1, t0);
    m_now = t0 + storage::update_success_retention_ms;
    EXPECT_THAT(status(), IsStatus(false, 0, t0));
    m_now += 1;
    EXPECT_THAT(status(), IsStatus(false, 0, std::nullopt));
    EXPECT_THAT(rows(), IsEmpty());
}

TEST_F(Guard, StoredReasons)
{
    std::string const a511(511, 'a');
    struct Case {
        int line;
        std::optional<std::string> given;
        std::string stored;
    } const cases[] = {
        { __LINE__, std::nullopt, "NULL" },
        { __LINE__, " \t\r\n \u3000", "NULL" },
        { __LINE__, "  word \n", "word" },
        { __LINE__, "\u00a0Could not fetch\u2028", "Could not fetch" },
        { __LINE__, std::string(600, 'x'), std::string(512, 'x') },
        // A three-byte character across the 512th byte is dropped whole.
        { __LINE__, a511 + "\u20ac", a511 },
        // Two bytes that end exactly at 512 stay.
        { __LINE__, std::string(510, 'a') + "\u00e9" + "z", std::string(510, 'a') + "\u00e9" },
        // The cut is not trimmed again.
        { __LINE__, std::string(511, 'b') + "  tail", std::string(511, 'b') + " " },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(m_pool->execute("DELETE FROM updater_guard_event"));
        fail(c.given);
        EXPECT_THAT(rows(), ElementsAre(fmt::format("0|{}|{}", c.stored, t0)));
    }
}

TEST_F(Guard, ResetClearsFailuresAndKeepsSuccesses)
{
    succeed();
    for (int i = 0; i < 20; ++i) {
        m_now = t0 + 1 + i;
        fail();
    }
    EXPECT_TRUE(status().should_force_update);
    ASSERT_TRUE(storage::reset_updater_guard(*m_pool));
    EXPECT_THAT(status(), IsStatus(false, 0, t0));
}

TEST_F(Guard, AClockBeforeTheEpochStoresZeroAndPrunesNothing)
{
    // now_ms() answers 0 for such a clock; the rows keep that value and all count.
    m_now = 0;
    for (int i = 0; i < 20; ++i)
        fail();
    EXPECT_THAT(status(), IsStatus(true, 20, std::nullopt));
    EXPECT_EQ(rows().front(), "0|offline|0");
    EXPECT_EQ(rows().size(), 20u);
}

TEST_F(Guard, ANewestSuccessThatIsNotAnIntegerReadsAsNone)
{
    ASSERT_TRUE(m_pool->execute("INSERT INTO updater_guard_event (success, reason, created_at) VALUES (1, NULL, 'soon')"));
    EXPECT_THAT(status(), IsStatus(false, 0, std::nullopt));
}

Answer call(std::string name, Json args) { return call_command(std::move(name), std::move(args)); }

TEST_F(Guard, Commands)
{
    auto const empty = R"({"shouldForceUpdate":false,"effectiveFailCount":0,"lastSuccessAtMs":null})";
    EXPECT_EQ(call("updater_guard_get_status", Json::object()).payload, empty);
    auto failed = call("updater_guard_report_failure", { { "reason", "  500 Internal Server Error " } });
    EXPECT_TRUE(failed.ok);
    EXPECT_EQ(Json::parse(failed.payload)["effectiveFailCount"], 1);
    EXPECT_TRUE(call("updater_guard_report_failure", { { "reason", nullptr } }).ok);
    EXPECT_TRUE(call("updater_guard_report_failure", Json::object()).ok);
    auto refused = call("updater_guard_report_failure", { { "reason", 5 } });
    EXPECT_FALSE(refused.ok);
    EXPECT_THAT(refused.payload, StartsWith("invalid args `reason` for command `updater_guard_report_failure`: "));
    EXPECT_EQ(Json::parse(call("updater_guard_get_status", Json::object()).payload)["effectiveFailCount"], 3);

    auto success = Json::parse(call("updater_guard_report_success", Json::object()).payload);
    EXPECT_EQ(success["effectiveFailCount"], 0);
    EXPECT_TRUE(success["lastSuccessAtMs"].is_number_integer());
    EXPECT_EQ(call("updater_guard_report_failure", {}).ok, true);
    auto reset = call("updater_guard_reset", Json::object());
    EXPECT_TRUE(reset.ok);
    EXPECT_EQ(reset.payload, "null");
    EXPECT_EQ(Json::parse(call("updater_guard_get_status", Json::object()).payload)["lastSuccessAtMs"], success["lastSuccessAtMs"]);
}

}
}
