// The order of version texts by their numbers, which the catalogue's listings sort by.

#include "src/storage/version_order.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace ombrix::storage {
namespace {

// Only the sign of a comparison is tested, so its size is reduced to -1, 0 or 1 first.
int sign(int value) { return (value > 0) - (value < 0); }

TEST(VersionOrder, NumbersCompareByValue)
{
    struct Case {
        // The row's source line, which the trace prints so that a failure points at the case and
        // not at the loop.
        int line;
        std::string a;
        std::string b;
        int order;
    } const cases[] = {
        { __LINE__, "7.100", "7.99", 1 },
        { __LINE__, "7.60", "7.6", 1 },
        { __LINE__, "7.6", "7.59", -1 },
        { __LINE__, "10.0", "9.0", 1 },
        { __LINE__, "7.1", "7.1", 0 },
        { __LINE__, "7.1", "7.1.1", -1 },
        { __LINE__, "n7.1", "n7.10", -1 },
        { __LINE__, "7.1-rc1", "7.1-rc2", -1 },
        { __LINE__, "2024-12-01", "2024-02-11", 1 },
        { __LINE__, "99999999999999999999999.1", "99999999999999999999998.9", 1 },
        // Equal by value, told apart by bytes: the order stays total.
        { __LINE__, "7.06", "7.6", -1 },
        { __LINE__, "", "0", -1 },
        { __LINE__, "7.x", "7.1", 1 },
        { __LINE__, "7.-", "7.1", -1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(sign(compare_version_text(c.a, c.b)), c.order);
        // Swapping the arguments must flip the sign: "7.100" against "7.99" gives 1, the other way
        // round -1.
        EXPECT_EQ(sign(compare_version_text(c.b, c.a)), -c.order);
    }
}

// Generated texts: the comparison is a total order (sorting with it is consistent), equal
// only for equal bytes, and agrees with the numbers where the texts are "N.M".
TEST(VersionOrder, ASweepOfTextsIsTotallyOrdered)
{
    // A fixed seed generates the same texts on each run, so a failure can be repeated.
    std::mt19937 random(58);
    std::string const alphabet = "0123456789.-ab";
    std::vector<std::string> texts;
    for (int i = 0; i < 600; ++i) {
        std::string text;
        // Lengths run from 0 to 6, so empty texts, leading zeros and bare separators can all turn
        // up.
        for (auto n = random() % 7; n > 0; --n)
            text += alphabet[random() % alphabet.size()];
        texts.push_back(text);
    }
    // Every text meets each seventh one, 600 by 86 pairs, which keeps the sweep short.
    for (std::size_t i = 0; i < texts.size(); ++i)
        for (std::size_t j = 0; j < texts.size(); j += 7) {
            auto const ab = sign(compare_version_text(texts[i], texts[j]));
            ASSERT_EQ(ab, -sign(compare_version_text(texts[j], texts[i]))) << texts[i] << " " << texts[j];
            ASSERT_EQ(ab == 0, texts[i] == texts[j]) << texts[i] << " " << texts[j];
        }
    auto sorted = texts;
    std::ranges::sort(sorted, [](auto const& a, auto const& b) { return compare_version_text(a, b) < 0; });
    // Neighbours alone would not reveal an order that is not transitive, so texts further apart
    // are compared too. Duplicates may be present, hence "at most" and not "less".
    for (std::size_t i = 0; i + 1 < sorted.size(); ++i)
        for (std::size_t j = i + 1; j < sorted.size(); j += 13)
            ASSERT_LE(compare_version_text(sorted[i], sorted[j]), 0) << sorted[i] << " " << sorted[j];

    for (int i = 0; i < 2000; ++i) {
        unsigned const a = random() % 1000, b = random() % 1000, c = random() % 1000, d = random() % 1000;
        // The second number counts only when the first ones tie: 12.5 against 12.40 expects -1,
        // because 5 is below 40. The texts have no leading zeros, so equal numbers also mean equal
        // bytes and 0 is right.
        auto const expected = a != c ? (a < c ? -1 : 1) : (b != d ? (b < d ? -1 : 1) : 0);
        ASSERT_EQ(sign(compare_version_text(std::to_string(a) + "." + std::to_string(b), std::to_string(c) + "." + std::to_string(d))),
            expected);
    }
}

}
}
