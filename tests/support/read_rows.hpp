#pragma once
// "ok " and the value written back, or the reader's fault: one text to compare per row of a
// reader's table.

#include "framework/json/reader.hpp"
#include "framework/json/writer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>

namespace ombrix::tests {

template<typename T>
std::string read_value(std::string_view text)
{
    auto const result = json::read<T>(nlohmann::json::parse(text));
    return result ? "ok " + json::to_json(*result) : result.error().message;
}

template<typename T>
std::string read_raw(std::string_view text)
{
    auto const result = json::read_text<T>(text);
    return result ? "ok " + json::to_json(*result) : result.error().message;
}

struct ReadRow {
    int line;
    std::string (*read)(std::string_view);
    std::string input;
    std::string expected;
};

inline void expect_reads(std::initializer_list<ReadRow> rows)
{
    for (auto const& row : rows) {
        SCOPED_TRACE(testing::Message() << "line " << row.line << ": " << row.input);
        EXPECT_EQ(row.read(row.input), row.expected);
    }
}

}
