// The authorization-code exchange against the loopback stand-in of the maker's server.

#include "src/services/token_exchange.hpp"
#include "tests/support/stand_in_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <httplib.h>
#include <openssl/sha.h>

using namespace ombrix;
using records::AuthExchangeCodeInput;
using services::exchange_code;
using testing::AllOf;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

namespace {

// 64 characters, within the 43 to 128 that PKCE allows. The authorize request carries only its
// hash; the exchange sends the text itself.
constexpr std::string_view verifier = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view redirect_uri = "ombrix://auth/callback";

// The S256 challenge of PKCE: the SHA-256 digest in URL-safe base64 without padding. It is worked
// out here independently of the code under test.
std::string challenge_of(std::string_view text)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<unsigned char const*>(text.data()), text.size(), digest);
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (unsigned char byte : digest) {
        bits = (bits << 8) | byte;
        count += 8;
        // Each byte adds eight bits and every full group of six gives a character, highest bits
        // first. After the first byte one character is out and two bits remain; the third byte
        // brings the remainder back to zero. Used bits are never cleared from the top, since the
        // mask with 63 hides them and the unsigned shift drops them in the end.
        while (count >= 6) {
            out += alphabet[(bits >> (count - 6)) & 63];
            count -= 6;
        }
    }
    // 32 bytes are 256 bits: 42 full groups and four bits over. Those are shifted left by two to
    // fill the 43rd and last character.
    if (count > 0)
        out += alphabet[(bits << (6 - count)) & 63];
    return out;
}

// An unexpected success becomes a "<record ...>" text, so a comparison with an error message fails
// and shows what came back, and error() is never called on a result that holds a value.
std::string error_of(Result<records::AuthTokenResponse> const& result)
{
    return result ? "<record " + result->serialize() + ">" : result.error().message;
}

// The server is started once for the suite and reset before each test, because tests change its
// replies through control.
class TokenExchange : public testing::Test {
protected:
    static void SetUpTestSuite() { s_server = tests::StandInServer::start(); }
    static void TearDownTestSuite() { s_server.reset(); }
    void SetUp() override { s_server->reset(); }

    // A code from the authorize page, as the browser would bring it back.
    std::string authorize()
    {
        // The client does not follow redirects unless told to, so the 302 and its Location header
        // can be read here; the custom scheme could not be fetched anyway.
        httplib::Client client("127.0.0.1", s_server->port());
        httplib::Params params {
            { "response_type", "code" },
            { "client_id", "ombrix-desktop" },
            { "redirect_uri", std::string(redirect_uri) },
            { "state", "s1" },
            { "code_challenge_method", "S256" },
            { "code_challenge", challenge_of(verifier) },
        };
        auto reply = client.Get("/api/auth/authorize?" + httplib::detail::params_to_query_str(params));
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function
        // returns a string.
        EXPECT_TRUE(reply && reply->status == 302);
        auto const location = reply ? reply->get_header_value("Location") : std::string();
        // Five is the length of "code=". In "?code=abc&state=s1" start lands on the a, and the
        // next & gives a length of three. With no & after it, the length is larger than what is
        // left, and substr stops at the end.
        auto const start = location.find("code=") + 5;
        return location.substr(start, location.find('&', start) - start);
    }

    AuthExchangeCodeInput input(std::string code)
    {
        // Client, verifier and redirect must agree with what authorize sent, or the server refuses
        // the code. Tests that want a refusal change one of them afterwards.
        return { s_server->url("/api/auth/token"), "ombrix-desktop", std::move(code), std::string(verifier), std::string(redirect_uri) };
    }

    static Result<records::AuthTokenResponse> exchange(AuthExchangeCodeInput in, std::string* shape = nullptr)
    {
        services::TokenExchangeOptions options;
        // The callback keeps the last line logged, or drops it if the caller passed no string. The
        // string is held by pointer and must outlive the exchange.
        options.log_shape = [shape](std::string const& line) {
            if (shape)
                *shape = line;
        };
        return exchange_code(std::move(in), options);
    }

    static inline std::unique_ptr<tests::StandInServer> s_server;
};

}

// The checks run in field order and the first blank one is reported: the first row has nothing but
// blanks and names token_endpoint, and the third, with a blank redirect_uri too, names code. The
// no-break space in the fourth row shows that blank is not limited to ASCII.
TEST_F(TokenExchange, ABlankInputFailsBeforeAnythingIsSent)
{
    struct Row {
        int line;
        AuthExchangeCodeInput input;
        std::string message;
    };
    // The endpoints point at port 1, so a request that did go out would fail with a request error
    // instead of the listed message.
    Row const rows[] = {
        { __LINE__, { " ", "\t", "", "\u3000", "" }, "token_endpoint is required" },
        { __LINE__, { "http://127.0.0.1:1/t", " ", "c", "v", "r" }, "client_id is required" },
        { __LINE__, { "http://127.0.0.1:1/t", "id", " \n", "v", " " }, "code is required" },
        { __LINE__, { "http://127.0.0.1:1/t", "id", "c", "\u00a0", "r" }, "code_verifier is required" },
        { __LINE__, { "http://127.0.0.1:1/t", "id", "c", "v", "" }, "redirect_uri is required" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(error_of(exchange(row.input)), row.message);
    }
    EXPECT_EQ(s_server->requests().size(), 0u);
}

TEST_F(TokenExchange, TradesAWellFormedCodeOnceWithTrimmedInputs)
{
    auto const code = authorize();
    auto in = input(code);
    // The padding must be removed from what is sent: with it, the code and the redirect would not
    // match those the server issued.
    in.token_endpoint = "  " + in.token_endpoint + "\n";
    in.code = "\t" + code + " ";
    in.redirect_uri = " " + in.redirect_uri;
    std::string shape;
    auto result = exchange(in, &shape);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_THAT(result->access_token, StartsWith("at-"));
    EXPECT_EQ(result->expires_in, 3600u);
    EXPECT_EQ(result->token_type, "Bearer");
    EXPECT_TRUE(result->refresh_token && result->id_token);
    // The log line names the members and carries none of their values.
    EXPECT_EQ(shape, "auth_exchange_code token response shape: object{access_token,expires_in,id_token,refresh_token,token_type}");

    // The same code a second time: the first exchange used it up.
    EXPECT_EQ(error_of(exchange(input(code))), "token exchange failed: unknown or used code (400 Bad Request)");

    // Each case below gets a fresh code and changes one field. With a used code the server would
    // answer "unknown or used code", and the mismatch would not be tested.
    auto wrong = input(authorize());
    // As long as the real verifier, so only its hash is wrong.
    wrong.code_verifier = std::string(64, 'f');
    EXPECT_EQ(error_of(exchange(wrong)), "token exchange failed: code_verifier does not match the challenge (400 Bad Request)");
    auto elsewhere = input(authorize());
    elsewhere.redirect_uri = "ombrix://auth/other";
    EXPECT_EQ(error_of(exchange(elsewhere)), "token exchange failed: redirect_uri does not match (400 Bad Request)");
    auto stranger = input(authorize());
    stranger.client_id = "someone-else";
    EXPECT_EQ(error_of(exchange(stranger)), "token exchange failed: unknown client (400 Bad Request)");
}

TEST_F(TokenExchange, TheStandInsReplyModes)
{
    struct Row {
        int line;
        std::string mode;
        std::string expected; // a prefix of the message, or "record"
    };
    Row const rows[] = {
        { __LINE__, "data", "record" },
        { __LINE__, "utf16", "record" },
        { __LINE__, "error", "token exchange failed: The code is not valid (400 Bad Request)" },
        { __LINE__, "text", "token exchange failed: http 502 Bad Gateway upstream unavailable: access_token= please retry" },
        { __LINE__, "not_json", "failed to parse token response json: " },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        s_server->control("signin", { { "token", row.mode } });
        std::string shape;
        // The mode is set before authorize runs and changes only the token reply; the code is
        // still issued as usual.
        auto result = exchange(input(authorize()), &shape);
        if (row.expected == "record") {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_THAT(result->access_token, StartsWith("at-"));
        } else {
            // Only the start of the message is fixed, so the second condition looks for a quoted
            // value in the remainder.
            EXPECT_THAT(error_of(result), AllOf(StartsWith(row.expected), Not(HasSubstr("leaked-value"))));
        }
    }
}

// Covers both halves of reply handling. A status outside 2xx gives an error text from
// error_description, then error, then a fixed phrase, or from the blanked body if that is not
// JSON. A 2xx reply must give a record, read from the top level first and then from its data
// member.
TEST_F(TokenExchange, ReadsEveryReplyByItsRules)
{
    struct Row {
        int line;
        int status;
        std::string body;
        std::string message; // the error text, or the record's JSON
    };
    std::string const leaked = "token exchange failed: http ";
    // An error member counts only if it is a string: a number or null is passed over, but an empty
    // string is used and leaves two spaces. Arrays are read by position, counted from zero, so -3
    // in ["a",null,-3] is item 2. A token of blanks counts as missing, yet " d " is kept
    // untrimmed. A top level with a usable token wins over data; one spoiled by expires_in -1
    // gives way to it.
    Row const rows[] = {
        { __LINE__, 400, R"({"error_description":"d","error":"e"})", "token exchange failed: d (400 Bad Request)" },
        { __LINE__, 400, R"({"error":"e"})", "token exchange failed: e (400 Bad Request)" },
        { __LINE__, 401, R"({"error":1,"error_description":null})",
            "token exchange failed: token endpoint returned non-success status (401 Unauthorized)" },
        { __LINE__, 400, R"({"error_description":""})", "token exchange failed:  (400 Bad Request)" },
        { __LINE__, 400, R"(["error"])", "token exchange failed: token endpoint returned non-success status (400 Bad Request)" },
        { __LINE__, 599, "{}", "token exchange failed: token endpoint returned non-success status (599 <unknown status code>)" },
        { __LINE__, 502, "Bad gateway", "token exchange failed: http 502 Bad Gateway Bad gateway" },
        // A redirect is not followed, and its body stays short and without token values.
        { __LINE__, 302, R"(<a href="x">{"access_token":"secret-1","code":"c-2"} id_token=secret-3&x=1</a>)",
            R"(token exchange failed: http 302 Found <a href="x">{"access_token":"","code":""} id_token=&x=1</a>)" },
        { __LINE__, 200, "", "failed to parse token response json: " },
        { __LINE__, 200, R"({"access_token":"a","token_type":"Bearer","expires_in":3600})",
            R"({"access_token":"a","refresh_token":null,"expires_in":3600,"token_type":"Bearer","id_token":null})" },
        { __LINE__, 200, R"(["a","r",7,"t","i"])",
            R"({"access_token":"a","refresh_token":"r","expires_in":7,"token_type":"t","id_token":"i"})" },
        { __LINE__, 200, R"({"code":0,"message":"ok","data":{"access_token":" d ","refresh_token":"r"}})",
            R"({"access_token":" d ","refresh_token":"r","expires_in":null,"token_type":null,"id_token":null})" },
        { __LINE__, 200, R"({"access_token":"top","data":{"access_token":"inner"}})",
            R"({"access_token":"top","refresh_token":null,"expires_in":null,"token_type":null,"id_token":null})" },
        { __LINE__, 200, R"({"access_token":"  "})",
            "failed to parse token response: missing access_token; response=object{access_token}" },
        { __LINE__, 200, R"({"data":{"access_token":"\t"}})",
            "failed to parse token response: missing access_token; response=object{data,data:object{access_token}}" },
        // A member of the wrong kind beside the token is named.
        { __LINE__, 200, R"({"access_token":"a","expires_in":"3600"})",
            "failed to parse token response: member expires_in: expected unsigned integer or null, found string; "
            "response=object{access_token,expires_in}" },
        { __LINE__, 200, R"({"access_token":"a","expires_in":-1})",
            "failed to parse token response: member expires_in: expected unsigned integer or null, found number; "
            "response=object{access_token,expires_in}" },
        { __LINE__, 200, R"({"access_token":"a","token_type":5})",
            "failed to parse token response: member token_type: expected string or null, found number; "
            "response=object{access_token,token_type}" },
        { __LINE__, 200, R"({"access_token":"a","id_token":{}})",
            "failed to parse token response: member id_token: expected string or null, found object; "
            "response=object{access_token,id_token}" },
        { __LINE__, 200, R"(["a",null,-3])",
            "failed to parse token response: item 2 (expires_in): expected unsigned integer or null, found number; response=array" },
        { __LINE__, 200, R"({"token_type":"Bearer"})",
            "failed to parse token response: missing access_token; response=object{token_type}" },
        { __LINE__, 200, R"({"access_token":"a","expires_in":-1,"data":{"access_token":"b"}})",
            R"({"access_token":"b","refresh_token":null,"expires_in":null,"token_type":null,"id_token":null})" },
        { __LINE__, 200, R"({"data":null})", "failed to parse token response.data: " },
        { __LINE__, 200, R"("a string")", "failed to parse token response: missing access_token; response=string" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        // token_raw replaces the server's own reply, so the code "c" needs no issuing. The
        // location is there for the 302 row, where following it would bring back some other reply.
        s_server->control("signin", { { "token_raw", { { "status", row.status }, { "body", row.body }, { "location", "/elsewhere" } } } });
        auto const result = exchange(input("c"));
        std::string const text = result ? result->serialize() : result.error().message;
        // Rows ending in ": " stop where the parser's own wording begins, so only that much is
        // compared.
        if (row.message.ends_with(": "))
            EXPECT_THAT(text, StartsWith(row.message));
        else
            EXPECT_EQ(text, row.message);
    }
}

TEST_F(TokenExchange, ErrorTextsNeverQuoteATokenBody)
{
    std::string const token = "eyJhbGciOi.secret-body-value";
    // Form-style text is not JSON, and a parser message that quoted its input would give the token
    // away.
    s_server->control("signin", { { "token_raw", { { "status", 200 }, { "body", "access_token=" + token } } } });
    auto const unparsable = error_of(exchange(input("c")));
    EXPECT_THAT(unparsable, AllOf(StartsWith("failed to parse token response json: "), Not(HasSubstr("secret"))));

    // The token starts after more than 1000 bytes, far beyond the 300 kept of a body. The prefix
    // takes 54 characters, so with the dots the text is about 357 long, under the 400 checked
    // below.
    std::string const long_body = std::string(1000, 'x') + " refresh_token: " + token;
    s_server->control("signin", { { "token_raw", { { "status", 500 }, { "body", long_body } } } });
    auto const cut = error_of(exchange(input("c")));
    EXPECT_THAT(cut, AllOf(StartsWith("token exchange failed: http 500 Internal Server Error xxx"), Not(HasSubstr("secret"))));
    EXPECT_LT(cut.size(), 400u);
}

TEST_F(TokenExchange, NoPieceOfATokenInAHostileReplyReachesTheErrorOrTheLog)
{
    std::string const token = "at-Q7xW2mZk9RpL4vN8";
    // The same token with its p written as %70. Blanking has to run on past such an escape, while
    // an encoded delimiter such as %26 or %22 still ends the value.
    std::string const escaped = "at-Q7xW2mZk9R%70L4vN8";
    struct Row {
        int line;
        int status;
        std::string body;
        std::string message; // the error text, or a prefix of it ending in ": "
    };
    // Byte positions count from one. The opening {"access_token":" takes 17 bytes and the token
    // 19, so the unclosed string fails at 37, just past the end; the raw newline comes after 17 +
    // 12 bytes, at 30; the q of the bad escape is byte 27. The oversized body has 2 << 20 filler
    // bytes, twice the limit of 1048576.
    Row const rows[] = {
        // 2xx: described by member, kind and position, never quoted.
        { __LINE__, 200, R"({"access_token":")" + token, "failed to parse token response json: syntax error at byte 37; " },
        { __LINE__, 200, R"({"access_token":"at-Q7xW2mZk9)" "\n" R"(RpL4vN8"})", "failed to parse token response json: syntax error at byte 30; " },
        { __LINE__, 200, R"({"access_token":"at-Q7xW2\qmZk9RpL4vN8"})", "failed to parse token response json: syntax error at byte 27; " },
        { __LINE__, 200, R"({"data":")" + token + R"("})",
            "failed to parse token response.data: expected object, found string; response=object{data,data:string}" },
        { __LINE__, 200, R"({"data":{"access_token":1,"refresh_token":")" + token + R"("}})",
            "failed to parse token response.data: member access_token: expected string, found number; "
            "response=object{data,data:object{access_token,refresh_token}}" },
        { __LINE__, 200, R"({"data":{"access_token":"a","expires_in":")" + token + R"("}})",
            "failed to parse token response.data: member expires_in: expected unsigned integer or null, found string; "
            "response=object{data,data:object{access_token,expires_in}}" },
        { __LINE__, 200, R"({"data":[")" + token + R"(",5]})",
            "failed to parse token response.data: item 1 (refresh_token): expected string or null, found number; "
            "response=object{data,data:array}" },
        { __LINE__, 200, std::string(200, '[') + '"' + token + '"' + std::string(200, ']'),
            "failed to parse token response json: JSON nested deeper than 128 levels; " },
        { __LINE__, 200, R"({"access_token":")" + token + std::string(2 << 20, 'x') + R"("})",
            "token exchange request failed: response body larger than 1048576 bytes" },
        // Other statuses: the token-bearing members blanked in every spelling.
        { __LINE__, 502, "accessToken=" + token + " then", "token exchange failed: http 502 Bad Gateway accessToken= then" },
        { __LINE__, 502, "token: " + token + "\nnext", "token exchange failed: http 502 Bad Gateway token: \nnext" },
        { __LINE__, 502, "x%26access_token%3D" + escaped + "%26y", "token exchange failed: http 502 Bad Gateway x%26access_token%3D%26y" },
        { __LINE__, 502, "q=%7B%22accessToken%22%3A%22" + escaped + "%22%7D",
            "token exchange failed: http 502 Bad Gateway q=%7B%22accessToken%22%3A%22%22%7D" },
        { __LINE__, 502, R"({\"refresh_token\":\")" + token + R"(\"} cut)", R"(token exchange failed: http 502 Bad Gateway {\"refresh_token\":\"\"} cut)" },
        { __LINE__, 400, R"({"error_description":"bad code, id_token=)" + token + R"("})",
            "token exchange failed: bad code, id_token= (400 Bad Request)" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        s_server->control("signin", { { "token_raw", { { "status", row.status }, { "body", row.body } } } });
        std::string shape;
        auto const text = error_of(exchange(input("c"), &shape));
        // Rows ending in "; " give the kind of fault and its position and leave the rest open; the
        // others must match in full. The search below covers the open part as well.
        if (row.message.ends_with("; "))
            EXPECT_THAT(text, StartsWith(row.message));
        else
            EXPECT_EQ(text, row.message);
        // No run of six characters of the token, in either spelling.
        for (auto const& secret : { token, escaped })
            for (std::size_t at = 3; at + 6 <= secret.size(); ++at) {
                // The search starts at 3 to skip "at-", which is too common to prove anything. For
                // the 19-character token that gives 11 overlapping pieces, from Q7xW2m to L4vN8's
                // last six characters. The log line is searched too, since it is written from the
                // same reply.
                EXPECT_THAT(text, Not(HasSubstr(secret.substr(at, 6))));
                EXPECT_THAT(shape, Not(HasSubstr(secret.substr(at, 6))));
            }
    }
}

TEST_F(TokenExchange, DecodesTheBodyByMarkThenCharset)
{
    std::string const record = R"({"access_token":"é-token"})";
    struct Row {
        int line;
        std::string body_hex;
        std::string content_type;
    };
    // {"access_token":"é-token"} in each encoding; é is E9 in Latin-1, C3 A9 in UTF-8.
    auto hex = [](std::string_view bytes) {
        std::string out;
        // Read as unsigned char, so that E9 gives "e9"; a plain char may be negative there.
        for (unsigned char c : bytes)
            out += fmt::format("{:02x}", c);
        return out;
    };
    // Puts the byte order mark first, then widens each byte with a zero: E9 becomes E9 00 in
    // little-endian order and 00 E9 in big-endian. That is enough because Latin-1 values equal the
    // first 256 Unicode code points. The braces build two-character strings, so the zero is kept.
    auto utf16 = [](std::string_view ascii_with_e9, bool little) {
        std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
        for (unsigned char c : ascii_with_e9) {
            out += little ? std::string { char(c), '\0' } : std::string { '\0', char(c) };
        }
        return out;
    };
    // The escape ends at the hyphen because that is not a hex digit; a letter from a to f right
    // after it would be read as part of the escape.
    std::string const latin1 = "{\"access_token\":\"\xE9-token\"}";
    // A mark beats the charset: the UTF-8 mark wins over latin1, and the UTF-16 mark over utf-8.
    // Without a mark, a known label decides, quoted or padded with spaces. An unknown label, no
    // label or a malformed media type leaves UTF-8; taking latin1 from the malformed one would
    // split é into two characters.
    Row const rows[] = {
        { __LINE__, hex(latin1), "application/json; charset=ISO-8859-1" },
        { __LINE__, hex(latin1), "application/json;charset=\"latin1\"" },
        { __LINE__, hex(latin1), "application/json; charset= windows-1252 " },
        { __LINE__, hex(record), "application/json; charset=no-such-label" },
        { __LINE__, hex(record), "application/json" },
        { __LINE__, hex(record), "not a media type; charset=latin1" },
        { __LINE__, hex("\xEF\xBB\xBF" + record), "application/json; charset=latin1" },
        { __LINE__, hex(utf16(latin1, true)), "application/json; charset=utf-8" },
        { __LINE__, hex(utf16(latin1, false)), "text/plain" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        // The body travels as hex because a lone E9 is not valid UTF-8 and so cannot stand in a
        // JSON string.
        s_server->control("signin", { { "token_raw", { { "status", 200 }, { "body_hex", row.body_hex }, { "content_type", row.content_type } } } });
        auto const result = exchange(input("c"));
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->access_token, "é-token");
    }
}

// In the first case the scan covers 4096 bytes: "code=", the 4001 letters and "&" take 4007,
// leaving 89, which is 44 two-byte characters and half of another. Blanking then shrinks the text
// to 94 bytes, far below 300, so the dots there come from the scan limit alone.
TEST(ErrorBody, IsBlankedThenCutBeforeACharacter)
{
    auto const e_acute = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += "\u00E9";
        return out;
    };
    // The scan limit (4096 bytes) falls inside the 45th character after the blanked value,
    // the length limit (300) inside the 150th.
    EXPECT_EQ(services::redact_error_body("code=" + std::string(4001, 'a') + "&" + e_acute(200)), "code=&" + e_acute(44) + "...");
    // One byte and 149 characters of two bytes make 299; the next would end at 301, so it is
    // dropped whole instead of being split.
    EXPECT_EQ(services::redact_error_body("x" + e_acute(200)), "x" + e_acute(149) + "...");
}

TEST_F(TokenExchange, RequestFailuresAndAHangEndWithTheRequestError)
{
    auto refused = input("c");
    // Nothing is expected to listen on port 1, so the connection itself fails.
    refused.token_endpoint = "http://127.0.0.1:1/api/auth/token";
    EXPECT_THAT(error_of(exchange(refused)), StartsWith("token exchange request failed: "));
    auto not_url = input("c");
    not_url.token_endpoint = "token endpoint";
    EXPECT_THAT(error_of(exchange(not_url)), StartsWith("token exchange request failed: "));
    // No token goes out in the clear to a host that is not this machine.
    auto clear = input("c");
    // Plain http to the loopback server is accepted throughout these tests, so it is the host that
    // brings the refusal here.
    clear.token_endpoint = "http://auth.example.test/api/auth/token";
    EXPECT_THAT(error_of(exchange(clear)), StartsWith("token exchange request failed: refused"));

    s_server->control("signin", { { "token", "hang" }, { "hang_ms", 3000 } });
    services::TokenExchangeOptions options;
    // Well below the 3000 ms the server holds its reply, so the client's own limit has to end the
    // call. exchange_code is called directly because the exchange helper builds its own options.
    options.total_timeout = std::chrono::milliseconds(500);
    auto const hung = exchange_code(input(authorize()), options);
    EXPECT_THAT(error_of(hung), AllOf(StartsWith("token exchange request failed: "), HasSubstr("timed out")));
}
