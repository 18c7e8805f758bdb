// The update endpoint's release description, read as the update check reads it.

#include "framework/json/text.hpp"
#include "framework/updater/release.hpp"
#include "fuzz/harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace ombrix;
    static auto const current = framework::SemanticVersion::parse("1.0.0").value();
    auto const text = fuzz::text_of(data, size);
    // As the update check does: nesting is refused before a value is built.
    if (json::nesting_exceeds(text))
        return 0;
    auto const body = nlohmann::json::parse(text, nullptr, false);
    if (body.is_discarded())
        return 0;
    auto const release = framework::read_release(body, current, framework::update_platform());
    // The check hands the description to the page.
    if (release && *release)
        (void)(*release)->raw.dump();
    return 0;
}
