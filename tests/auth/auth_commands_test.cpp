// The sign-in commands: the store against a real Secret Service on a private session bus,
// and the exchange's argument errors.

#include "framework/runtime/runtime.hpp"
#include "tests/support/command_call.hpp"
#include "tests/support/secret_service.hpp"
#include "tests/support/temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using namespace ombrix;
using Json = nlohmann::json;

namespace {

using tests::Answer;

Answer call(std::string name, Json args) { return tests::call_command(std::move(name), std::move(args)); }

// One keyring service serves the whole suite, so what a test stores outlives it. SetUp therefore
// removes the keys through the command itself, and each test starts from an empty store.
class AuthStore : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_folder = std::make_unique<tests::TempDir>("ombrix-keyring");
        s_service = tests::SecretService::start(s_folder->path());
    }
    static void TearDownTestSuite()
    {
        // The service goes first because it was started on the folder's path and may use it until
        // it stops.
        s_service.reset();
        s_folder.reset();
    }
    void SetUp() override
    {
        // A test that writes another key must add it here, or the leftover will break the tests
        // that expect "{}" from a load. The answers are ignored, since a key that is absent is the
        // normal case.
        for (auto key : { "auth:desktop:access_token", "auth:desktop:oauth:state", "auth:desktop:id_token" })
            call("auth_store_remove", { { "key", key } });
    }

    static inline std::unique_ptr<tests::TempDir> s_folder;
    static inline std::unique_ptr<tests::SecretService> s_service;
};

}

TEST_F(AuthStore, SetLoadAndRemoveRoundTripThroughTheKeyring)
{
    EXPECT_EQ(call("auth_store_load", Json::object()), (Answer { true, "{}" }));
    EXPECT_EQ(call("auth_store_set", { { "key", "auth:desktop:access_token" }, { "value", "tok-1" } }), (Answer { true, "null" }));
    // Setting the same key again replaces the value: the load below shows tok-2 and no trace of
    // tok-1. The non-ASCII characters check that the text survives the trip through the keyring.
    EXPECT_EQ(call("auth_store_set", { { "key", "auth:desktop:access_token" }, { "value", "tok-2 令牌" } }), (Answer { true, "null" }));
    EXPECT_EQ(call("auth_store_set", { { "key", "auth:desktop:oauth:state" }, { "value", "s" } }), (Answer { true, "null" }));
    // A load returns every stored key in one object. The payload is compared as text, so member
    // order counts; Json sorts its keys, which puts access_token before oauth:state here.
    EXPECT_EQ(call("auth_store_load", Json::object()),
        (Answer { true, Json { { "auth:desktop:access_token", "tok-2 令牌" }, { "auth:desktop:oauth:state", "s" } }.dump() }));

    EXPECT_EQ(call("auth_store_remove", { { "key", "auth:desktop:access_token" } }), (Answer { true, "null" }));
    // Removing what is not there is no failure.
    EXPECT_EQ(call("auth_store_remove", { { "key", "auth:desktop:id_token" } }), (Answer { true, "null" }));
    EXPECT_EQ(call("auth_store_load", Json::object()), (Answer { true, R"({"auth:desktop:oauth:state":"s"})" }));
}

// Keys are compared exactly: a change of case, a trailing space or the bare prefix is refused, and
// the message repeats the key as given.
TEST_F(AuthStore, OnlyTheSignInKeysAreReachable)
{
    struct Row {
        // The row's source line, which SCOPED_TRACE adds to a failure so that the row can be
        // found.
        int line;
        std::string key;
    };
    Row const rows[] = {
        { __LINE__, "auth:desktop:ACCESS_TOKEN" },
        { __LINE__, "auth:desktop:access_token " },
        { __LINE__, "" },
        { __LINE__, "login" },
        { __LINE__, "auth:desktop:" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(call("auth_store_set", { { "key", row.key }, { "value", "v" } }),
            (Answer { false, "not a sign-in store key: " + row.key }));
        EXPECT_EQ(call("auth_store_remove", { { "key", row.key } }), (Answer { false, "not a sign-in store key: " + row.key }));
    }
    // Shows that the refused sets stored nothing under any name.
    EXPECT_EQ(call("auth_store_load", Json::object()), (Answer { true, "{}" }));
}

// Needs no keyring, so it runs outside the fixture. The first row leaves out the whole input, the
// second lacks redirectUri, and the third has a number for tokenEndpoint. For the last two only
// the fixed start of the message is compared, as the rest is the parser's wording.
TEST(AuthExchangeCommand, AMissingOrMalformedInputIsTheArgumentError)
{
    struct Row {
        int line;
        Json args;
        std::string prefix;
    };
    Row const rows[] = {
        { __LINE__, Json::object(),
            "invalid args `input` for command `auth_exchange_code`: command auth_exchange_code missing required key input" },
        { __LINE__, { { "input", { { "tokenEndpoint", "x" }, { "clientId", "c" }, { "code", "c" }, { "codeVerifier", "v" } } } },
            "invalid args `input` for command `auth_exchange_code`: " },
        { __LINE__, { { "input", { { "tokenEndpoint", 1 }, { "clientId", "c" }, { "code", "c" }, { "codeVerifier", "v" }, { "redirectUri", "r" } } } },
            "invalid args `input` for command `auth_exchange_code`: " },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.line);
        // These rows must fail while the arguments are read. The blank but complete input after
        // the loop gets past that and is stopped by the command's own check instead.
        auto const answer = call("auth_exchange_code", row.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_TRUE(answer.payload.starts_with(row.prefix)) << answer.payload;
    }
    // Well-formed but blank: the command's own first check.
    EXPECT_EQ(call("auth_exchange_code",
                  { { "input", { { "tokenEndpoint", " " }, { "clientId", "" }, { "code", "" }, { "codeVerifier", "" }, { "redirectUri", "" } } } }),
        (Answer { false, "token_endpoint is required" }));
}
