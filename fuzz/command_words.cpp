// A command's words as FFmpeg reads them: whatever the words, the reader ends, and what it
// takes for files comes from the words (a plain word is its own file; a word FFmpeg would
// read as a protocol names none of its own).

#include "fuzz/harness.hpp"
#include "src/task/command.hpp"
#include "src/task/ffmpeg_arguments.hpp"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace ombrix;
    std::vector<std::string> words;
    for (auto rest = fuzz::text_of(data, size);;) {
        auto const [head, tail] = fuzz::split_at(rest, '\n');
        words.emplace_back(head);
        if (tail.data() == nullptr)
            break;
        rest = tail;
    }
    auto const command = task::parse(words);
    FUZZ_CHECK(command.inputs.size() + command.outputs.size() + command.option_values.size() <= words.size());
    for (auto const& word : words) {
        auto const tee = task::output_files(word, "tee");
        std::size_t total = 0;
        for (auto const& file : tee)
            total += file.size();
        // Each slave's file is made of the list's characters, never more of them.
        FUZZ_CHECK(total <= word.size());
        auto const plain = task::output_files(word, "");
        if (word != "-" && !task::has_protocol(word))
            FUZZ_CHECK(plain == std::vector { word });
    }
    return 0;
}
