/*
 * Trades a sign-in code for a token record with a single JSON POST. exchange_code trims and checks
 * its inputs, post_json sends them and decodes the reply to text, and parse turns that text into
 * JSON before the status is judged, so a failing reply can still give its own description. A 2xx
 * reply is read as a record at its top level first, then under "data". Reply content enters an
 * error only through redact_error_body or as member names, kinds, sizes and positions.
 */
#include "src/services/token_exchange.hpp"

#include "framework/json/reader.hpp"
#include "framework/json/text.hpp"
#include "platform/body_text.hpp"
#include "platform/http_client.hpp"
#include "src/records/white_space.hpp"
#include "src/services/download.hpp"

#include <fmt/format.h>
#include <regex>

namespace ombrix::services {

namespace {

// Signed, unsigned and floating numbers all take the default branch, so an expires_in of -5 is
// reported as "expected unsigned integer or null, found number".
std::string kind_name(nlohmann::json const& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    default: return "number";
    }
}

// Keys come in the object's sorted order: {"b":1,"a":2} gives "a,b", and an empty object gives an
// empty string.
std::string member_names(nlohmann::json const& object)
{
    std::string names;
    for (auto const& [key, _] : object.items()) {
        if (!names.empty())
            names += ',';
        names += key;
    }
    return names;
}

// A reply whose body has already been through decode_body_text, so the steps after it work on
// text.
struct Sent {
    long status;
    std::string body;
};

// Any HTTP status counts as success here, a 302 or 500 included. The error side means that no
// reply was obtained, and judging the status is left to exchange_code.
std::expected<Sent, std::string> post_json(std::string const& url, std::string const& body, TokenExchangeOptions const& options)
{
    auto const client = platform::HttpClient::create();
    if (!client)
        return std::unexpected("failed to create http client: " + client.error().message);
    // The token must never travel in the clear, nor be handed on by a redirect: the client's
    // URL rule holds for the endpoint, and a redirect answering a POST is its result.
    if (auto checked = platform::check_hop_url(url); !checked)
        return std::unexpected(fmt::format("token exchange request failed: refused {}: {}", url, checked.error().message));
    auto sent = client->request({
        .url = platform::Url::own(url),
        .body = body,
        .headers = { "Content-Type: application/json", "Expect:" },
        .max_redirects = 0,
        .connect_timeout = options.connect_timeout,
        .total_timeout = options.total_timeout,
        .stall_timeout = std::chrono::seconds(0),
        .body_cap = options.body_cap,
    });
    if (!sent)
        return std::unexpected(fmt::format("token exchange request failed: {}", sent.error().message));
    return Sent { sent->head.status, platform::decode_body_text(sent->body, sent->head.content_type) };
}

// Prefers error_description to error and passes over either one if it is not a string:
// {"error":"x"} gives "x", while {"error":{}} gives the fixed sentence. The text comes back
// unredacted, so the caller must redact it.
std::string failure_description(nlohmann::json const& value)
{
    if (value.is_object()) {
        if (auto it = value.find("error_description"); it != value.end() && it->is_string())
            return it->get<std::string>();
        if (auto it = value.find("error"); it != value.end() && it->is_string())
            return it->get<std::string>();
    }
    return "token endpoint returned non-success status";
}

// The reply as JSON, or what is wrong with it by position only: a parser's own text would
// quote what it last read.
std::optional<nlohmann::json> parse(std::string const& text, std::string& error)
{
    // Depth is judged on the raw text, so a reply nested too deeply is turned away before a tree
    // is built from it.
    if (json::nesting_exceeds(text)) {
        error = std::string(json::too_deep_text);
        return std::nullopt;
    }
    try {
        return nlohmann::json::parse(text);
    } catch (nlohmann::json::parse_error const& e) {
        // The position counts from 1, so an empty body reads "syntax error at byte 1".
        error = fmt::format("syntax error at byte {}", e.byte);
    } catch (nlohmann::json::exception const&) {
        // Some rejections are not a parse_error: a number too large for a double, such as 1e999,
        // raises out_of_range and has no position to give.
        error = "not valid JSON";
    }
    return std::nullopt;
}

// Why a token record does not read from value, naming members and kinds, never a value.
std::string describe_record_fault(nlohmann::json const& value)
{
    struct Member {
        std::string_view name;
        std::string_view expected;
        bool required;
        bool (*fits)(nlohmann::json const&);
    };
    // Row order matters: an array reply is checked by position, so item 0 is held against
    // access_token and item 2 against expires_in.
    static constexpr Member members[] = {
        { "access_token", "string", true, [](nlohmann::json const& v) { return v.is_string(); } },
        { "refresh_token", "string or null", false, [](nlohmann::json const& v) { return v.is_string() || v.is_null(); } },
        { "expires_in", "unsigned integer or null", false,
            [](nlohmann::json const& v) { return v.is_number_unsigned() || v.is_null(); } },
        { "token_type", "string or null", false, [](nlohmann::json const& v) { return v.is_string() || v.is_null(); } },
        { "id_token", "string or null", false, [](nlohmann::json const& v) { return v.is_string() || v.is_null(); } },
    };
    if (value.is_object()) {
        for (auto const& member : members) {
            auto const found = value.find(std::string(member.name));
            if (found == value.end()) {
                // Only an absent member is "missing". An access_token of null is present and fails
                // the kind check below instead.
                if (member.required)
                    return fmt::format("missing member {}", member.name);
                continue;
            }
            if (!member.fits(*found))
                return fmt::format("member {}: expected {}, found {}", member.name, member.expected, kind_name(*found));
        }
    } else if (value.is_array()) {
        // Trailing items may be left out, but the first may not. ["a",7] gives "item 1
        // (refresh_token): expected string or null, found number".
        if (value.empty() || value.size() > std::size(members))
            return fmt::format("expected 1 to {} items, found {}", std::size(members), value.size());
        for (std::size_t i = 0; i < value.size(); ++i)
            if (!members[i].fits(value[i]))
                return fmt::format("item {} ({}): expected {}, found {}", i, members[i].name, members[i].expected, kind_name(value[i]));
    } else {
        return fmt::format("expected object, found {}", kind_name(value));
    }
    // Reached when the table finds nothing wrong although the caller's read failed, so the message
    // still has a reason in it.
    return "the record does not read";
}

}

std::string describe_token_response_shape(nlohmann::json const& response)
{
    if (!response.is_object())
        return kind_name(response);
    // "data" is listed among the names and then described again: {"data":{"id_token":"x"}} gives
    // "object{data,data:object{id_token}}".
    std::string shape = "object{" + member_names(response);
    if (auto it = response.find("data"); it != response.end())
        shape += ",data:" + (it->is_object() ? "object{" + member_names(*it) + "}" : kind_name(*it));
    return shape + "}";
}

std::string redact_error_body(std::string_view body)
{
    // The first limit bounds the text the regex has to work through, the second the length of the
    // result.
    constexpr std::size_t scanned = 4096, kept = 300;
    // Blank first, so that a value cut by the limit is still blanked.
    // A key that names a token (snake or camel case, or bare "token"), quoted or not, also
    // percent-encoded or escaped inside a JSON string, then ":" or "=", then the value.
    static std::regex const secret(
        R"re(((?:^|[^A-Za-z0-9_]|%[0-9A-Fa-f]{2})(?:access[-_]?token|refresh[-_]?token|id[-_]?token|token|code))re"
        R"re((?:\\?"|%22|')?(?:\s|%20|\+)*(?::|=|%3A|%3D)(?:\s|%20|\+)*(?:\\?"|%22|')?))re"
        R"re((?:(?!%2[026C]|%3B|%7D)[^"'&,;\s}\x5C])*)re",
        std::regex::ECMAScript | std::regex::icase);
    // Cuts fall before a character, never inside one.
    auto const boundary = [](std::string_view text, std::size_t at) {
        at = std::min(at, text.size());
        // UTF-8 continuation bytes have the form 10xxxxxx. If a two-byte character sits at 299 and
        // 300, a cut at 300 moves back to 299 and leaves the whole character out.
        while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
            --at;
        return at;
    };
    // Group 1 holds the key, the separator and an opening quote, so only the value goes:
    // code=xyz&state=1 becomes code=&state=1.
    std::string text = std::regex_replace(std::string(body.substr(0, boundary(body, scanned))), secret, "$1");
    // Blanking can shrink a long body below the limit. The second test still marks it with "..."
    // because its tail was never looked at.
    if (text.size() <= kept && body.size() <= scanned)
        return text;
    return text.substr(0, boundary(text, kept)) + "...";
}

Result<records::AuthTokenResponse> exchange_code(records::AuthExchangeCodeInput input, TokenExchangeOptions const& options)
{
    // Failures past the input checks share this code; invalid_argument means that nothing was
    // sent.
    auto const fail = [](std::string message) { return make_error(Code::unavailable, std::move(message)); };
    // Trimming comes before the empty checks, so a field of white space alone is refused as
    // missing.
    std::string const endpoint(records::trim_white_space(input.token_endpoint));
    std::string const client_id(records::trim_white_space(input.client_id));
    std::string const code(records::trim_white_space(input.code));
    std::string const verifier(records::trim_white_space(input.code_verifier));
    std::string const redirect_uri(records::trim_white_space(input.redirect_uri));
    if (endpoint.empty())
        return make_error(Code::invalid_argument, "token_endpoint is required");
    if (client_id.empty())
        return make_error(Code::invalid_argument, "client_id is required");
    if (code.empty())
        return make_error(Code::invalid_argument, "code is required");
    if (verifier.empty())
        return make_error(Code::invalid_argument, "code_verifier is required");
    if (redirect_uri.empty())
        return make_error(Code::invalid_argument, "redirect_uri is required");

    // nlohmann's object keeps its members in key order, as the body is meant to.
    nlohmann::json const request = {
        { "grant_type", "authorization_code" },
        { "client_id", client_id },
        { "code", code },
        { "code_verifier", verifier },
        { "redirect_uri", redirect_uri },
    };
    auto sent = post_json(endpoint, request.dump(), options);
    if (!sent)
        return fail(std::move(sent).error());
    auto const& [status, text] = *sent;

    std::string parse_error;
    auto parsed = parse(text, parse_error);
    // A redirect ends here too, since post_json follows none. JSON gives one description; other
    // text is quoted after redaction.
    if (status < 200 || status > 299) {
        if (parsed)
            return fail(fmt::format(
                "token exchange failed: {} ({})", redact_error_body(failure_description(*parsed)), status_text(status)));
        return fail(fmt::format("token exchange failed: http {} {}", status_text(status), redact_error_body(text)));
    }
    // A 2xx body may carry tokens: it is described, never quoted.
    if (!parsed)
        return fail(fmt::format("failed to parse token response json: {}; body=<{} characters not shown>", parse_error, text.size()));

    auto const shape = describe_token_response_shape(*parsed);
    if (options.log_shape)
        options.log_shape("auth_exchange_code token response shape: " + shape);

    // A record can read well and still hold a blank token; that counts as no token, and the search
    // goes on to "data".
    auto const usable = [](records::AuthTokenResponse const& record) { return !records::is_blank(record.access_token); };
    auto top = json::read<records::AuthTokenResponse>(*parsed);
    if (top && usable(*top))
        return std::move(*top);
    // Once "data" is present it decides the outcome, even if the top level has an access_token of
    // the wrong kind.
    bool const envelope = parsed->is_object() && parsed->contains("data");
    // A token that is there but beside a member of the wrong kind: that member is named.
    if (!top && !envelope && (parsed->is_array() || (parsed->is_object() && parsed->contains("access_token"))))
        return fail(fmt::format("failed to parse token response: {}; response={}", describe_record_fault(*parsed), shape));
    if (envelope) {
        if (auto it = parsed->find("data"); it != parsed->end()) {
            auto data = json::read<records::AuthTokenResponse>(*it);
            if (!data)
                return fail(fmt::format("failed to parse token response.data: {}; response={}", describe_record_fault(*it), shape));
            if (usable(*data))
                return std::move(*data);
        }
    }
    // Left for replies with no token to point at: {"error":"x"} under a 200 ends with
    // "response=object{error}".
    return fail("failed to parse token response: missing access_token; response=" + shape);
}

}
