#pragma once
// Records of the application shell: the message of a second instance and the page's
// client log report.

#include "framework/json/reader.hpp"
#include "framework/json/record.hpp"
#include "framework/json/writer.hpp"
#include "src/records/record_json.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::records {

// Sent by a newly started instance over the loopback channel; also the payload of the
// `single-instance` event.
struct SingleInstancePayload {
    std::vector<std::string> args {};
    std::string cwd {};

    static constexpr std::string_view record_name = "SingleInstancePayload";
    static constexpr auto fields()
    {
        return std::tuple {
            json::field("args", &SingleInstancePayload::args),
            json::field("cwd", &SingleInstancePayload::cwd),
        };
    }

    // The complete text received on one connection.
    static Result<SingleInstancePayload> deserialize(std::string_view text)
    {
        return json::read_text<SingleInstancePayload>(text);
    }
    std::string serialize() const { return json::to_json(*this); }

    bool operator==(SingleInstancePayload const&) const = default;
};

// What a later start sends: the payload and the secret read from the instance's folder, in
// one object, so a listener that does not ask for it still reads the payload.
struct ForwardedCommandLine {
    std::vector<std::string> args {};
    std::string cwd {};
    std::string secret {};

    static constexpr std::string_view record_name = "SingleInstancePayload";
    static constexpr auto fields()
    {
        return std::tuple {
            json::field("args", &ForwardedCommandLine::args),
            json::field("cwd", &ForwardedCommandLine::cwd),
            json::field("secret", &ForwardedCommandLine::secret),
        };
    }

    static Result<ForwardedCommandLine> deserialize(std::string_view text) { return json::read_text<ForwardedCommandLine>(text); }
    std::string serialize() const { return json::to_json(*this); }
};

// The argument `log` of `report_client_log`.
struct ClientLogInput {
    std::string level {};
    std::string category {};
    std::string message {};
    std::optional<std::string> stack {};
    std::optional<std::string> url {};
    std::optional<nlohmann::json> meta {};
    std::optional<std::uint64_t> timestamp {};

    static constexpr std::string_view record_name = "ClientLogInput";
    static constexpr auto fields()
    {
        return std::tuple {
            json::field("level", &ClientLogInput::level),
            json::field("category", &ClientLogInput::category),
            json::field("message", &ClientLogInput::message),
            json::field("stack", &ClientLogInput::stack),
            json::field("url", &ClientLogInput::url),
            json::field("meta", &ClientLogInput::meta),
            json::field("timestamp", &ClientLogInput::timestamp),
        };
    }
};

}
