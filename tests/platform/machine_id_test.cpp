/*
 * Checks the id derived from a machine-id file and an application's own 128-bit key: the same pair
 * gives the same GUID, and another key gives a different one. Each test writes the file into a
 * temporary folder, so the real machine's id plays no part.
 */
#include "platform/machine_id.hpp"
#include "tests/support/files.hpp"
#include "tests/support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace ombrix;
using tests::write_bytes;
using testing::HasSubstr;

namespace {

// app_b holds the bytes of app_a in reverse, so the order of the bytes has to matter too.
constexpr platform::Id128 app_a = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
constexpr platform::Id128 app_b = { 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1 };

}

using DeviceId = tests::TempFolder;

TEST_F(DeviceId, IsAStableApplicationSpecificGuid)
{
    auto const file = m_dir / "machine-id";
    write_bytes(file, "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    auto const id = platform::app_specific_machine_id(file, app_a).value();
    // The fixed 4 and the 8, 9, a or b are the version and variant digits of a version 4 UUID.
    EXPECT_THAT(id, testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_THAT(id, testing::Not(HasSubstr("3d1219c7")));
    EXPECT_EQ(platform::app_specific_machine_id(file, app_a).value(), id);
    EXPECT_NE(platform::app_specific_machine_id(file, app_b).value(), id);

    // White space around the machine id does not change the result.
    write_bytes(file, " \t3d1219c7c4c5404aaa1f6d2a48adfda4\r\n\n");
    EXPECT_EQ(platform::app_specific_machine_id(file, app_a).value(), id);
}

TEST_F(DeviceId, EmptyIsNoFailureButGarbageIs)
{
    struct Row {
        int line;
        std::string content;
        bool ok;
    };
    // Blank content succeeds with an empty id. The failures are 31 digits, 32 characters with a z
    // among them, and the hyphenated form.
    Row const rows[] = {
        { __LINE__, "", true },
        { __LINE__, " \n\t", true },
        { __LINE__, "3d1219c7c4c5404aaa1f6d2a48adfda", false },
        { __LINE__, "3d1219c7c4c5404aaa1f6d2a48adfdaz", false },
        { __LINE__, "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        write_bytes(m_dir / "machine-id", row.content);
        auto id = platform::app_specific_machine_id(m_dir / "machine-id", app_a);
        ASSERT_EQ(id.has_value(), row.ok);
        if (row.ok) {
            EXPECT_EQ(*id, "");
        }
    }
    // A file that is not there is an error, unlike one that is there but empty.
    EXPECT_THAT(platform::app_specific_machine_id(m_dir / "missing", app_a).error().message,
        HasSubstr("No such file or directory"));
}
