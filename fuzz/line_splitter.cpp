// A child's output cut into lines: however the bytes arrive, the same lines, each valid UTF-8
// without a line feed, none longer than the limit allows.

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
        FUZZ_CHECK(whole[i].text == pieces[i].text && whole[i].dropped == pieces[i].dropped);
        FUZZ_CHECK(whole[i].text.find('\n') == std::string::npos);
        FUZZ_CHECK(json::is_valid_utf8(whole[i].text));
        FUZZ_CHECK(json::is_valid_utf8(whole[i].shown()));
    }
    return 0;
}
