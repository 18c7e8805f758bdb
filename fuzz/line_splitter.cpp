// A child's output cut into lines: however the bytes arrive, the same lines, each valid UTF-8
// without a line feed or carriage return, none longer than the limit allows, a cut one with
// its end, and no empty line drawn over another.

#include "framework/json/utf8.hpp"
#include "fuzz/harness.hpp"
#include "platform/line_splitter.hpp"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace ombrix;
    if (size < 2)
        return 0;
    std::size_t const limit = 1 + data[0] % 64;
    std::size_t const chunk = 1 + data[1] % 16;
    auto const bytes = fuzz::text_of(data + 2, size - 2);
    auto const split = [&](std::size_t step) {
        std::vector<platform::OutputLine> lines;
        platform::LineSplitter splitter(limit);
        auto const keep = [&](platform::OutputLine line) { lines.push_back(std::move(line)); };
        for (std::size_t at = 0; at < bytes.size(); at += step)
            splitter.feed(bytes.substr(at, step), keep);
        splitter.end(keep);
        return lines;
    };
    auto const whole = split(bytes.size() + 1);
    auto const pieces = split(chunk);
    FUZZ_CHECK(whole.size() == pieces.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
        auto const& line = whole[i];
        FUZZ_CHECK(line.text == pieces[i].text && line.dropped == pieces[i].dropped && line.tail == pieces[i].tail
            && line.placement == pieces[i].placement);
        FUZZ_CHECK(line.text.find_first_of("\r\n") == std::string::npos && line.tail.find_first_of("\r\n") == std::string::npos);
        FUZZ_CHECK(json::is_valid_utf8(line.text) && json::is_valid_utf8(line.tail));
        FUZZ_CHECK(json::is_valid_utf8(line.shown()));
        // Each kept byte becomes at most one U+FFFD of three.
        FUZZ_CHECK(line.text.size() + line.tail.size() <= 3 * limit);
        FUZZ_CHECK(line.dropped > 0 || line.tail.empty());
        FUZZ_CHECK(line.placement == platform::Placement::below || !line.text.empty() || line.dropped > 0);
        FUZZ_CHECK(i > 0 || line.placement == platform::Placement::below);
    }
    return 0;
}
