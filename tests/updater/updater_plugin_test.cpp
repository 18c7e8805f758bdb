// The updater plugin against the stand-in's release endpoint, with the program's own
// transfers: what a check offers, and that only a package that verifies ever replaces the
// executable, whole and in one step.

#include "framework/plugins/builtin_plugins.hpp"
#include "framework/updater/package_install.hpp"
#include "framework/updater/release.hpp"
#include "framework/updater/updater_plugin.hpp"
#include "platform/elf.hpp"
#include "src/services/update_transport.hpp"
#include "tests/support/built_programs.hpp"
#include "tests/support/minisign_key.hpp"
#include "tests/support/ordinary_user.hpp"
#include "tests/support/stand_in_server.hpp"

#include <fmt/format.h>
#include <future>
#include <sstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

namespace ombrix::tests {
namespace {

using Json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives the updater plugin as its host would: a test context collects the commands the plugin
// registers, and a test calls them by name and waits for the reply. The usual path is offer, which
// tells the local server what version, package and signature to announce, then check, whose reply
// carries a rid, then download_and_install, or download and install apart, with that rid. The
// fixture keeps the package in one folder and the executable in another, so the outcome can be
// read from the executable's bytes and the names beside it. Other tests call the transport, the
// release reader, the version order and the endpoint rule directly.
struct Answer {
    bool ok { false };
    std::string payload;
};

// Collects the plugin's commands; settings and identity as the program gives them.
class Context final : public framework::PluginContext {
public:
    Context(Json settings)
        : m_settings(std::move(settings))
    {
    }
    // The wish for a thread is dropped: call runs the handler on the test's own thread. A second
    // command of the same name would replace the first.
    void add_command(std::string_view command, framework::RunOn, framework::PluginCommand handler) override
    {
        commands[std::string(command)] = std::move(handler);
    }
    // Hands out a reference into this object, so the context must outlive whoever keeps it.
    Json const& settings() const override { return m_settings; }
    framework::AppHandle app() const override { return {}; }
    void add_page_script(std::string) override { }
    void set_link_opener(framework::LinkOpener) override { }
    // 0.1.7 is the version offers are measured against: 0.1.8 is an update, 0.1.6 is not.
    Identity identity() const override { return { "OmbriX", "0.1.7", "com.ombrix" }; }

    // Turns a command that answers through a callback into a plain call: the callback fills a
    // promise and the caller blocks on its future. A handler that never replied would hang the
    // test, and a second reply would throw, since a promise can be set once.
    Answer call(std::string const& command, Json args = Json::object())
    {
        // Shared with the reply, because get may return while set_value is still finishing on
        // another thread; a promise on this frame could be destroyed under it.
        auto answered = std::make_shared<std::promise<Answer>>();
        auto future = answered->get_future();
        framework::Invoke invoke {
            .name = "plugin:updater|" + command,
            .args = std::move(args),
            .raw_body = false,
            .reply = framework::Reply([answered](bool ok, std::string payload) { answered->set_value({ ok, std::move(payload) }); }),
            .app = {},
        };
        // A command the plugin did not register makes at throw, which fails the test instead of
        // waiting for a reply that cannot come.
        commands.at(command)(invoke);
        return future.get();
    }

    std::map<std::string, framework::PluginCommand> commands;

private:
    Json m_settings;
};

class Updater : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The old program is a short script and the package an ELF file, so a look at the bytes
        // tells which of them stands at the path.
        write_bytes(m_executable, "#!/bin/sh\necho old\n");
        ::chmod(m_executable.c_str(), 0755);
        // A program of this machine, as a package must be; the tail makes it large enough
        // for the prehashed form to matter.
        write_bytes(m_package, read_bytes("/bin/true") + std::string(100'000, '#'));
    }

    // Makes and initializes a plugin over these endpoints and returns the context, which owns the
    // registered handlers. The local updater goes out of scope here, so later calls go through
    // those handlers alone. A test that needs a fresh start simply calls this again.
    std::unique_ptr<Context> plugin(Json endpoints)
    {
        auto context = std::make_unique<Context>(Json { { "endpoints", std::move(endpoints) }, { "pubkey", m_key.public_base64() } });
        auto updater = framework::make_updater_plugin(
            { .transport = services::update_transport(), .executable = m_executable, .product = "ombrix" });
        EXPECT_TRUE(updater->initialize(*context).has_value());
        return context;
    }
    std::unique_ptr<Context> plugin() { return plugin(Json::array({ m_server->url("/api/app/latest") })); }

    // emplace leaves a key that is already there, so these are defaults: a case that sets version
    // 9.9.9 keeps it, and one that does not gets 0.1.8. A null value, as from empty braces,
    // becomes an object on the first emplace.
    void offer(Json switches)
    {
        switches.emplace("version", "0.1.8");
        switches.emplace("package", m_package.string());
        m_server->control("releases", switches);
    }

    // Counts how often the package itself was asked for, which tells a refusal made before the
    // download from one made after it. A request without a path counts as 0.
    std::size_t package_requests()
    {
        std::size_t count = 0;
        for (auto const& request : m_server->requests())
            count += request.value("path", "") == "/releases/package";
        return count;
    }

    // A signature of the package with this trusted comment.
    std::string signed_as(std::string const& comment) { return base64(m_key.sign(m_package, SignatureForm::prehashed, comment)); }

    // A signed package of these bytes offered and installed: refused with this text, before
    // anything of the old program is renamed.
    void expect_refused(std::string const& bytes, std::string_view error)
    {
        // The bytes are written before they are signed, so the signature is right for them and the
        // refusal has to come from the look at the program itself.
        write_bytes(m_package, bytes);
        offer({ { "signature", base64(m_key.sign_package(m_package, "0.1.8")) } });
        auto context = plugin();
        auto const rid = Json::parse(context->call("check").payload)["rid"];
        auto const installed = context->call("download_and_install", { { "rid", rid } });
        EXPECT_FALSE(installed.ok);
        EXPECT_THAT(installed.payload, HasSubstr("the update package was refused: "));
        EXPECT_THAT(installed.payload, HasSubstr(std::string(error)));
        EXPECT_EQ(read_bytes(m_executable), "#!/bin/sh\necho old\n");
        // The executable alone: neither a staged download nor a saved previous program was left
        // behind.
        EXPECT_THAT(folder(), ElementsAre("ombrix"));
    }

    // The names in the install folder, dot files included, so a leftover staging file shows up in
    // the comparisons.
    std::vector<std::string> folder() const
    {
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(m_install.path()))
            names.push_back(entry.path().filename().string());
        // A directory is listed in no set order; sorting lets the tests compare with a fixed list.
        std::ranges::sort(names);
        return names;
    }

    std::unique_ptr<StandInServer> m_server = StandInServer::start();
    MinisignKey m_key;
    TempDir m_work;
    // Apart from m_work, so that the package and other helper files never show up in folder(). It
    // must be declared before m_executable, which is built from it.
    TempDir m_install;
    std::filesystem::path m_executable = m_install / "ombrix";
    std::filesystem::path m_package = m_work / "ombrix-0.1.8";
};

TEST_F(Updater, CheckAnswers)
{
    // An empty payload means the text is not compared, as for the beta, whose answer is a whole
    // handle. Against 0.1.7, 0.1.8-beta.1 is newer and offered, while 0.1.7-rc.1 comes before the
    // release of the same number and gives null, as 0.1.6 does.
    struct Case {
        int line;
        Json switches;
        bool ok;
        std::string payload;
    } const cases[] = {
        { __LINE__, Json::object(), true, "null" },
        { __LINE__, { { "version", "0.1.6" } }, true, "null" },
        { __LINE__, { { "version", "0.1.8-beta.1" } }, true, "" },
        { __LINE__, { { "version", "0.1.7-rc.1" } }, true, "null" },
        { __LINE__, { { "fail", "status" } }, false, std::string(framework::invalid_release_text) },
        { __LINE__, { { "fail", "not_json" } }, false, std::string(framework::invalid_release_text) },
    };
    // One context serves all the cases, so each check must ask the server anew and not repeat an
    // earlier answer.
    auto context = plugin();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        // Set directly and not through offer, which would add a version and a package to the cases
        // that leave them out.
        m_server->control("releases", c.switches);
        auto const answer = context->call("check");
        EXPECT_EQ(answer.ok, c.ok);
        if (!c.payload.empty()) {
            EXPECT_EQ(answer.payload, c.payload);
        }
    }

    // c2ln is Base64 for the three letters "sig", which is no minisign signature, yet the update
    // is offered: check passes the signature on, and it is judged when the package is to be
    // fetched.
    m_server->control("releases", { { "version", "0.2.0" }, { "notes", "Faster." }, { "signature", "c2ln" } });
    auto const handle = Json::parse(context->call("check").payload);
    EXPECT_EQ(handle["version"], "0.2.0");
    EXPECT_EQ(handle["currentVersion"], "0.1.7");
    EXPECT_EQ(handle["body"], "Faster.");
    EXPECT_EQ(handle["available"], true);
    EXPECT_TRUE(handle["rid"].is_number_unsigned());
    // rawJson carries the release description itself, so the page can read fields the handle has
    // no name for.
    EXPECT_EQ(handle["rawJson"]["platforms"][std::string(framework::update_platform())]["signature"], "c2ln");
}

TEST_F(Updater, ADescriptionNestedTooDeepIsAFailedCheck)
{
    // Refused before any value is built: a deep one would copy and print itself recursively.
    auto const nested = [](std::size_t levels) {
        // The brackets sit inside one object, so n levels make a depth of n + 1: 120 gives 121,
        // which is accepted, and 200 gives 201, which is not.
        return R"({"version":"0.1.8","url":"u","signature":"s","extra":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    // The first two rows bracket the limit without fixing its exact value. The last one is far
    // past it, deep enough to show that the refusal does not itself recurse level by level.
    struct Case {
        int line;
        std::size_t levels;
        bool ok;
    } const cases[] = {
        { __LINE__, 120, true },
        { __LINE__, 200, false },
        { __LINE__, 100'000, false },
    };
    auto context = plugin();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        // With "raw" the server sends the body as it is given here, in place of a description of
        // its own.
        m_server->control("releases", { { "fail", "raw" }, { "body", nested(c.levels) } });
        auto const answer = context->call("check");
        EXPECT_EQ(answer.ok, c.ok);
        if (!c.ok) {
            EXPECT_EQ(answer.payload, framework::invalid_release_text);
        }
    }
}

TEST_F(Updater, TheCheckFollowsNoRedirectThatBreaksTheRule)
{
    // Copied out of a temporary transport, so the function has to work without the object it came
    // from.
    auto const fetch = services::update_transport().fetch_release;
    // The first address is plain http to a loopback host, which is allowed, so the refusal
    // concerns the redirect's target. Names under .invalid never resolve: this text and not a
    // lookup error shows that the rule is applied before the host is contacted.
    auto const away = fetch(m_server->url("/__redirect?to=http://updates.example.invalid/api/app/latest"));
    ASSERT_FALSE(away.has_value());
    EXPECT_EQ(away.error().message, "plain http is allowed only to a loopback host, not updates.example.invalid");
    auto const scheme = fetch(m_server->url("/__redirect?to=file:///etc/hostname"));
    ASSERT_FALSE(scheme.has_value());
    EXPECT_EQ(scheme.error().message, "unsupported URL scheme: file (only https is allowed)");
    // Loopback to loopback keeps to the rule.
    m_server->control("releases", { { "version", "0.1.8" } });
    auto const local = fetch(m_server->url("/__redirect?to=" + m_server->url("/api/app/latest")));
    ASSERT_TRUE(local.has_value()) << local.error().message;
    EXPECT_THAT(local->body, HasSubstr("0.1.8"));
    // The origin tells where the text came from, and the download below is judged by it.
    EXPECT_TRUE(local->origin.loopback());
}

// The package URL of a release text keeps the text's origin: named by a remote one, no form of
// this host is fetched; named by the server here, it is.
TEST_F(Updater, APackageUrlARemoteReleaseNamesNeverReachesThisHost)
{
    auto const transport = services::update_transport();
    auto const staged = m_work / "staged";
    for (auto const* host : { "127.0.0.1", "127.0.0.9", "2130706433", "[::ffff:127.0.0.1]", "[::1]", "localhost", "a.localhost", "0.0.0.0" }) {
        SCOPED_TRACE(host);
        auto const url = fmt::format("http://{}:{}/releases/package", host, m_server->port());
        // A default ReplyOrigin counts as remote. The port is the server's real one, so a request
        // let through would reach it and show in its list.
        auto const got = transport.download(platform::Url::named_by(platform::ReplyOrigin {}, url), staged);
        ASSERT_FALSE(got.has_value());
        EXPECT_THAT(got.error().message, ::testing::StartsWith("a request to a remote host may not lead to a loopback host"));
        EXPECT_FALSE(std::filesystem::exists(staged));
    }
    // Nothing arrived at the server at all: the refusals came before a connection was used.
    EXPECT_EQ(m_server->requests().size(), 0u);

    offer({});
    auto const release = transport.fetch_release(m_server->url("/api/app/latest"));
    ASSERT_TRUE(release.has_value()) << release.error().message;
    // The same kind of address is accepted once its origin is the loopback server that sent the
    // release, so the origin decides and not the address alone.
    auto const got = transport.download(platform::Url::named_by(release->origin, m_server->url("/releases/package")), staged);
    EXPECT_TRUE(got.has_value()) << got.error().message;
    EXPECT_TRUE(std::filesystem::exists(staged));
}

TEST_F(Updater, EndpointsThatCannotBeUsed)
{
    // The plugin helper expects initialize to succeed even with these lists, so an unusable
    // endpoint is reported by check and does not stop the program from starting. The ftp row shows
    // that a loopback host does not excuse another scheme.
    EXPECT_EQ(plugin(Json::array())->call("check").payload, framework::no_endpoints_text);
    EXPECT_EQ(plugin(Json::array({ "http://updates.example.com/api/app/latest" }))->call("check").payload, framework::insecure_endpoint_text);
    EXPECT_EQ(plugin(Json::array({ "ftp://127.0.0.1/latest" }))->call("check").payload, framework::insecure_endpoint_text);
}

TEST_F(Updater, ReleaseDescriptions)
{
    auto const current = *framework::SemanticVersion::parse("0.1.7");
    // An empty error marks a description that must be accepted, with "u" as its URL. The URL and
    // signature may stand at the top or under this machine's platform, and a leading v in the
    // version is allowed. A list of platforms without this one is an error of its own, apart from
    // a missing URL.
    struct Case {
        int line;
        char const* body;
        std::string error;
    } const cases[] = {
        { __LINE__, R"({"version":"0.1.8","url":"u","signature":"s"})", "" },
        { __LINE__, R"({"version":"v0.1.8","platforms":{"linux-x86_64":{"url":"u","signature":"s"},"linux-aarch64":{"url":"u","signature":"s"}}})", "" },
        { __LINE__, R"({"version":"0.1.8","signature":"s"})", std::string(framework::missing_url_text) },
        { __LINE__, R"({"version":"0.1.8","url":"u"})", std::string(framework::missing_signature_text) },
        { __LINE__, R"({"version":"0.1.8","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})", "was not found" },
        { __LINE__, R"({"version":"next"})", std::string(framework::invalid_release_text) },
        { __LINE__, R"([1])", std::string(framework::invalid_release_text) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        // The reader is called on its own, without server or plugin, so each error is that of the
        // description.
        auto const read = framework::read_release(Json::parse(c.body), current, framework::update_platform());
        if (c.error.empty()) {
            ASSERT_TRUE(read.has_value()) << read.error().message;
            // Two layers: the outer one says the description could be read, the inner one that it
            // names an update over the current version.
            ASSERT_TRUE(read->has_value());
            EXPECT_EQ((*read)->url, "u");
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_THAT(read.error().message, HasSubstr(c.error));
        }
    }
}

TEST_F(Updater, AVerifiedPackageReplacesTheExecutable)
{
    for (auto form : { SignatureForm::prehashed, SignatureForm::legacy }) {
        SCOPED_TRACE(form == SignatureForm::legacy ? "legacy" : "prehashed");
        // The first pass left the package here, so the old program is put back. Its
        // ombrix.previous stays, so the second pass also covers an install with one already there.
        write_bytes(m_executable, "#!/bin/sh\necho old\n");
        offer({ { "signature", base64(m_key.sign_package(m_package, "0.1.8", form)) } });
        auto context = plugin();
        auto const handle = Json::parse(context->call("check").payload);
        auto const installed = context->call("download_and_install", { { "rid", handle["rid"] } });
        ASSERT_TRUE(installed.ok) << installed.payload;
        EXPECT_EQ(read_bytes(m_executable), read_bytes(m_package));
        struct stat info {};
        ASSERT_EQ(::stat(m_executable.c_str(), &info), 0);
        // The mask drops the file type and leaves the permission bits. Without the execute bits
        // the new program could not be started again.
        EXPECT_EQ(info.st_mode & 0777, 0755u);
        // The program it replaced stays beside it until the new one has started.
        EXPECT_THAT(folder(), ElementsAre("ombrix", "ombrix.previous"));
        EXPECT_EQ(read_bytes(m_install / "ombrix.previous"), "#!/bin/sh\necho old\n");
    }
}

// The lines the README gives a publisher, run as they stand: the package they sign installs.
TEST_F(Updater, APackageSignedAsTheReadmeSaysInstalls)
{
    std::istringstream readme(read_bytes(std::filesystem::path(OMBRIX_SOURCE_DIR) / "README.md"));
    // The publisher's own version and machine in place of the README's example; its other
    // lines as they stand.
    auto script = fmt::format("set -e\nversion=0.1.8 arch={}\n", framework::update_arch());
    // Picks just the two kinds of command line out of the whole README, wherever they stand; set
    // -e in front makes the script stop at the first one that fails.
    for (std::string line; std::getline(readme, line);) {
        if (line.starts_with("minisign -S ") || line.starts_with("base64 "))
            script += line + "\n";
    }
    ASSERT_THAT(script, HasSubstr("minisign -S ")) << "the README no longer says how to sign";
    TempDir const publisher;
    // The script runs in a folder of its own, where the program and the secret key lie under the
    // names the README's lines use.
    std::filesystem::copy_file(m_package, publisher / "ombrix");
    std::filesystem::copy_file(m_key.secret(), publisher / "ombrix.key");
    script = fmt::format("cd '{}'\n{}", publisher.path().string(), script);
    write_bytes(publisher / "sign.sh", script);
    // What the lines print becomes the signature file. system gives 0 only when the shell ran and
    // the script succeeded.
    ASSERT_EQ(std::system(fmt::format("/bin/sh '{}' > '{}'", (publisher / "sign.sh").string(), (publisher / "signature").string()).c_str()), 0)
        << script;

    // Passed on just as the command printed it, line breaks included, since a publisher would
    // paste it that way.
    offer({ { "signature", read_bytes(publisher / "signature") } });
    auto context = plugin();
    auto const handle = Json::parse(context->call("check").payload);
    auto const installed = context->call("download_and_install", { { "rid", handle["rid"] } });
    ASSERT_TRUE(installed.ok) << installed.payload;
    EXPECT_EQ(read_bytes(m_executable), read_bytes(m_package));
}

TEST_F(Updater, DownloadThenInstall)
{
    offer({ { "signature", base64(m_key.sign_package(m_package, "0.1.8")) } });
    auto context = plugin();
    auto const rid = Json::parse(context->call("check").payload)["rid"];
    // Asking too early is answered with an error and does not use up the rid: the same one serves
    // the download and the install that follow.
    EXPECT_EQ(context->call("install", { { "rid", rid } }).payload, "the update has not been downloaded");
    ASSERT_TRUE(context->call("download", { { "rid", rid } }).ok);
    // Verified and waiting beside the executable, which is still the old one.
    EXPECT_EQ(folder().size(), 2u);
    EXPECT_EQ(read_bytes(m_executable), "#!/bin/sh\necho old\n");
    ASSERT_TRUE(context->call("install", { { "rid", rid } }).ok);
    EXPECT_EQ(read_bytes(m_executable), read_bytes(m_package));
    EXPECT_THAT(folder(), ElementsAre("ombrix", "ombrix.previous"));
    // A rid that was never given out is an error reply, not a crash or a silent success.
    EXPECT_EQ(context->call("install", { { "rid", 99999 } }).payload, "resource id 99999 is invalid");
}

TEST_F(Updater, AnythingButAVerifiedPackageLeavesTheExecutableAlone)
{
    MinisignKey const other;
    auto const good = base64(m_key.sign_package(m_package, "0.1.8"));
    // The cut package has an empty error, which matches any text, as the wording depends on how
    // the transfer broke; the checks on ok, the executable and the folder still hold for it.
    struct Case {
        int line;
        Json switches;
        std::string error;
    } const cases[] = {
        { __LINE__, { { "signature", base64(other.sign_package(m_package, "0.1.8")) } }, "another key" },
        { __LINE__, { { "signature", "" } }, "signature is not valid" },
        { __LINE__, { { "signature", "not base64!" } }, "not valid Base64" },
        { __LINE__, { { "signature", good }, { "fail", "cut_package" } }, "" },
        // Signed by our key, but as another version than the one offered, or as none: an
        // older package is never installed as a newer one.
        { __LINE__, { { "version", "9.9.9" }, { "signature", base64(m_key.sign_package(m_package, "0.1.5")) } },
            "the update package was refused: its signature names version 0.1.5, not 9.9.9" },
        { __LINE__, { { "signature", base64(m_key.sign_package(m_package, "0.1.8-rc.1")) } },
            "its signature names version 0.1.8-rc.1, not 0.1.8" },
        { __LINE__, { { "signature", base64(m_key.sign_package(m_package, "")) } }, "its signature names no version" },
        // minisign's own comment names a timestamp and the signed file's name: the publisher
        // learns what is missing and the comment to sign with.
        { __LINE__, { { "signature", base64(m_key.sign(m_package)) } },
            fmt::format("the update package was refused: its signature names no os, arch, version: a package is signed with the "
                        "trusted comment \"file:ombrix\\tos:linux\\tarch:{}\\tversion:0.1.8\" (fields separated by tabs)",
                framework::update_arch()) },
        { __LINE__, { { "signature", base64(m_key.sign(m_package, SignatureForm::prehashed, "0.1.8")) } },
            "its signature names no file" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        offer(c.switches);
        auto context = plugin();
        // The rid is there even for an empty or unreadable signature: these updates are offered,
        // and refused when they are to be installed.
        auto const rid = Json::parse(context->call("check").payload)["rid"];
        auto const installed = context->call("download_and_install", { { "rid", rid } });
        EXPECT_FALSE(installed.ok);
        EXPECT_THAT(installed.payload, HasSubstr(c.error));
        EXPECT_EQ(read_bytes(m_executable), "#!/bin/sh\necho old\n");
        EXPECT_THAT(folder(), ElementsAre("ombrix"));
    }
    // A changed package byte: the signature was made for the original.
    offer({ { "signature", good } });
    // offer hands the server a path and not the bytes, so a change made after it still reaches the
    // download. The signature in good was made before the flip.
    auto bytes = read_bytes(m_package);
    bytes[5000] ^= 1;
    write_bytes(m_package, bytes);
    auto context = plugin();
    auto const rid = Json::parse(context->call("check").payload)["rid"];
    EXPECT_THAT(context->call("download_and_install", { { "rid", rid } }).payload, HasSubstr("does not match"));
    EXPECT_EQ(read_bytes(m_executable), "#!/bin/sh\necho old\n");
    EXPECT_THAT(folder(), ElementsAre("ombrix"));
}

// What decides the install is signed: a comment naming another product, system, machine
// or version, or leaving one out, is refused before the package is fetched.
TEST_F(Updater, ASignedCommentForAnotherBuildIsRefusedBeforeTheDownload)
{
    // The one of the two machine names that is not this one, so the rows for a wrong machine hold
    // wherever the test runs.
    std::string const arch = framework::update_arch() == "x86_64" ? "aarch64" : "x86_64";
    std::string const here = std::string(framework::update_arch());
    // The comment is a list of name:value fields split by tabs. Missing fields are reported before
    // wrong ones: the .msi name without os and arch is told what is missing, and with them it is
    // told that the file is wrong. An empty value counts as missing, names are compared with their
    // case, and a field given twice is refused even if one of its values is right.
    struct Case {
        int line;
        std::string comment;
        std::string error;
    } const cases[] = {
        { __LINE__, "file:another-tool\tos:linux\tarch:" + here + "\tversion:0.1.8", "its signature names file another-tool, not ombrix" },
        { __LINE__, "file:ombrix-0.1.8-windows-x86_64.msi\tversion:0.1.8", "its signature names no os, arch: " },
        { __LINE__, "file:ombrix-0.1.8-windows-x86_64.msi\tos:windows\tarch:x86_64\tversion:0.1.8",
            "its signature names file ombrix-0.1.8-windows-x86_64.msi, not ombrix" },
        { __LINE__, "file:ombrix\tos:windows\tarch:x86_64\tversion:0.1.8", "its signature names os windows, not linux" },
        { __LINE__, "file:ombrix\tos:linux\tarch:" + arch + "\tversion:0.1.8", "its signature names arch " + arch + ", not " + here },
        { __LINE__, "file:ombrix\tversion:0.1.8", "its signature names no os, arch: " },
        { __LINE__, "os:linux\tarch:" + here + "\tversion:0.1.8", "its signature names no file" },
        { __LINE__, "file:\tos:linux\tarch:" + here + "\tversion:0.1.8", "its signature names no file" },
        { __LINE__, "file:ombrix\tos:linux\tversion:0.1.8", "its signature names no arch: " },
        { __LINE__, "timestamp:1765000000\tfile:ombrix\thashed", "its signature names no os, arch, version: " },
        // Spaces do not separate fields: the whole comment is one file name.
        { __LINE__, "file:ombrix os:linux arch:" + here + " version:0.1.8", "its signature names no os, arch, version: " },
        { __LINE__, "file:OMBRIX\tos:linux\tarch:" + here + "\tversion:0.1.8", "names file OMBRIX, not ombrix" },
        { __LINE__, "file:ombrix\tos:linux\tarch:" + here + "\tversion:0.1.8\tversion:0.1.5", "the trusted comment names version twice" },
        { __LINE__, "file:ombrix\tos:linux\tarch:" + here + "\tarch:" + arch + "\tversion:0.1.8", "names arch twice" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        // Clears the list of requests, so the count of package requests further down belongs to
        // this case.
        m_server->reset();
        offer({ { "signature", signed_as(c.comment) } });
        auto context = plugin();
        auto const rid = Json::parse(context->call("check").payload)["rid"];
        auto const installed = context->call("download_and_install", { { "rid", rid } });
        EXPECT_FALSE(installed.ok);
        EXPECT_THAT(installed.payload, HasSubstr("the update package was refused: "));
        EXPECT_THAT(installed.payload, HasSubstr(c.error));
        // The signature comes with the release description, so its comment can be judged without
        // fetching a byte of the package.
        EXPECT_EQ(package_requests(), 0u);
        EXPECT_EQ(read_bytes(m_executable), "#!/bin/sh\necho old\n");
        EXPECT_THAT(folder(), ElementsAre("ombrix"));
    }
    // Fields the updater does not read may come along, in any order.
    m_server->reset();
    // The package is the same as in the refused cases and so is the key; the comment alone turns
    // the refusal into an install.
    offer({ { "signature", signed_as("timestamp:1765000000\tversion:0.1.8\tarch:" + here + "\tos:linux\tfile:ombrix") } });
    auto context = plugin();
    auto const rid = Json::parse(context->call("check").payload)["rid"];
    auto const installed = context->call("download_and_install", { { "rid", rid } });
    ASSERT_TRUE(installed.ok) << installed.payload;
    EXPECT_EQ(read_bytes(m_executable), read_bytes(m_package));
}

// A package signed rightly for this build must still be a program this machine runs: an
// AArch64 build on x86-64 (or the other way), a 32-bit one, a shared library (which would
// replace the program with one that dies at every start), a script whose interpreter is not
// here, a Windows program.
TEST_F(Updater, APackageThatDoesNotRunHereIsRefused)
{
    auto const program = read_bytes("/bin/true");
    // Overwrites bytes in place and keeps the length, so the rest of the ELF file stays where its
    // header says it is.
    auto const with = [&](std::size_t at, std::string_view bytes) {
        auto changed = program;
        changed.replace(at, bytes.size(), bytes);
        return changed;
    };
    // The machine field of an ELF header, two bytes with the low one first: 0xb7 is AArch64, 0x3e
    // is x86-64. The length is given because a plain literal would end at the zero byte.
    std::string const other_machine = framework::update_arch() == "x86_64" ? std::string("\xb7\x00", 2) : std::string("\x3e\x00", 2);
    // Offset 4 holds the ELF class, 16 the file type and 18 the machine. Two libraries are tried
    // because they differ: libz names no loader, while libc.so.6 does and can even be run, and it
    // must be refused all the same. The last rows are not ELF at all, down to an empty file.
    struct Case {
        int line;
        std::string bytes;
        std::string error;
    } const cases[] = {
        { __LINE__, with(18, other_machine), "the package is not a program for this machine" },
        { __LINE__, with(4, "\x01"), "a 32-bit ELF file" },
        { __LINE__, with(16, std::string("\x01\x00", 2)), "not an executable" },
        { __LINE__, read_bytes("/lib/x86_64-linux-gnu/libz.so.1"), "the package is not a program for this machine (" + std::string(platform::elf_machine_name()) + " Linux): a shared library" },
        { __LINE__, read_bytes("/lib/x86_64-linux-gnu/libc.so.6"), "a shared library" },
        { __LINE__, "#!/nonexistent/interpreter\necho new\n", "which this system does not have" },
        { __LINE__, "#!", "a script naming no interpreter" },
        { __LINE__, "MZ\x90\x00" + std::string(1000, '\0'), "a Windows program" },
        { __LINE__, "", "no ELF header" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        expect_refused(c.bytes, c.error);
    }
}

// Signed rightly and a program of this machine by its bytes, yet the loader would not start
// it here: linked against a library this system lacks, or on a newer C library. Asked of the
// system's loader before anything is renamed, the refusal names what is missing, and the
// program stays as it was. A package whose needs are all here installs.
TEST_F(Updater, APackageTheLoaderCannotStartIsRefusedBeforeTheRename)
{
    TempDir built;
    // Makes a copy of /bin/true that names another loader. The first "/lib" in the file is taken
    // as the start of the loader's path and the next zero byte as its end; the new path is written
    // over it and filled up with zeros, so nothing behind it moves. The new path must not be
    // longer than the old one: the difference is unsigned and would wrap.
    auto const names_loader = [](std::string const& loader) {
        auto program = read_bytes("/bin/true");
        auto const at = program.find("/lib");
        auto const end = program.find('\0', at);
        EXPECT_LE(loader.size(), end - at);
        program.replace(at, end - at, loader + std::string(end - at - loader.size(), '\0'));
        return program;
    };
    // The texts come partly from the system's loader, so they name the library, version or symbol
    // that is missing. The last row ends at "/" because the path of the right loader differs
    // between machines.
    struct Case {
        int line;
        std::string bytes;
        std::string error;
    } const cases[] = {
        { __LINE__, needs_missing_library(built.path()), "the loader cannot start the package: " },
        { __LINE__, asks_newer_c_library(built.path()), "version `GLIBC_2.99' not found" },
        // The library is there, of a release without a symbol the package takes from it: only
        // binding every symbol, as the start does, finds that out.
        { __LINE__, needs_newer_library_symbol(built.path()), "the loader cannot start the package: undefined symbol: newer_count" },
        // Only the loader this program runs with is asked: another program named as one
        // would do what it does with the package.
        { __LINE__, names_loader("/bin/true"), "the package names the loader /bin/true, not this system's /" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        expect_refused(c.bytes, c.error);
    }
    // The counterpart to the refusals: a program built in the same folder whose needs are met goes
    // through the same checks and is installed.
    write_bytes(m_package, answering_program(built.path(), "good", {}));
    offer({ { "signature", base64(m_key.sign_package(m_package, "0.1.8")) } });
    auto context = plugin();
    auto const rid = Json::parse(context->call("check").payload)["rid"];
    auto const installed = context->call("download_and_install", { { "rid", rid } });
    ASSERT_TRUE(installed.ok) << installed.payload;
    EXPECT_EQ(read_bytes(m_executable), read_bytes(m_package));
    EXPECT_EQ(read_bytes(m_install / "ombrix.previous"), "#!/bin/sh\necho old\n");
    // What the program does once it has started: the way back goes.
    framework::forget_previous_executable(m_executable);
    EXPECT_THAT(folder(), ElementsAre("ombrix"));
}

// Two updates before the program starts again: the way back stays the program that last
// started, never the first update, which never did; once that one has started, the next
// update keeps it.
TEST_F(Updater, TheWayBackIsTheProgramThatLastStarted)
{
    // Installs a package marked by its tail, so the programs can be told apart later. The version
    // is 0.1.8 each time, which stays newer than the context's fixed 0.1.7. A failed assertion
    // leaves this lambda and not the test.
    auto const update = [&](std::string const& tail) {
        write_bytes(m_package, read_bytes("/bin/true") + tail);
        offer({ { "signature", base64(m_key.sign_package(m_package, "0.1.8")) } });
        auto context = plugin();
        auto const rid = Json::parse(context->call("check").payload)["rid"];
        auto const installed = context->call("download_and_install", { { "rid", rid } });
        ASSERT_TRUE(installed.ok) << installed.payload;
        EXPECT_TRUE(read_bytes(m_executable).ends_with(tail));
    };
    update("first");
    // After "first" the saved program is the old script. "second" replaces the executable but must
    // not save "first" over the script, which is the last one known to start.
    update("second");
    EXPECT_TRUE(read_bytes(m_install / "ombrix.previous") == "#!/bin/sh\necho old\n");
    // Stands for a successful start of "second": the saved script goes, and with nothing saved the
    // next update keeps the executable it replaces.
    framework::forget_previous_executable(m_executable);
    update("third");
    EXPECT_TRUE(read_bytes(m_install / "ombrix.previous").ends_with("second"));
    EXPECT_THAT(folder(), ElementsAre("ombrix", "ombrix.previous"));
}

// Download and install are two steps: the file that waited beside the executable is checked
// again on the descriptor it is renamed from.
TEST_F(Updater, TheStagedPackageIsVerifiedAgainAtInstall)
{
    // Finds the waiting package as the one name beside the executable, so it must be called
    // between download and install. The fallback is a path that does not exist, so a missing file
    // fails the case.
    auto const staged = [&] {
        for (auto const& name : folder())
            if (name != "ombrix")
                return m_install / name;
        return m_install / "none";
    };
    // The target of the symlink case; it lies outside the install folder and is compared at the
    // end to show that nothing was written through the link.
    auto const other = m_work / "other";
    write_bytes(other, read_bytes("/bin/true"));
    // Each change leaves something else under the staged name: the same file with one bit flipped,
    // a symlink, a pipe, a file with a second name, or nothing. The pipe must not block the
    // install by waiting for a writer, and the second name matters because the package could be
    // changed through it later.
    struct Case {
        int line;
        std::function<void(std::filesystem::path const&)> change;
        std::string error;
    } const cases[] = {
        { __LINE__, [](auto const& path) { auto bytes = read_bytes(path); bytes[5000] ^= 1; write_bytes(path, bytes); }, "does not match" },
        { __LINE__, [&](auto const& path) { std::filesystem::remove(path); std::filesystem::create_symlink(other, path); }, "open " },
        { __LINE__, [&](auto const& path) { std::filesystem::remove(path); ::mkfifo(path.c_str(), 0600); }, "no longer the package" },
        { __LINE__, [&](auto const& path) { std::filesystem::create_hard_link(path, m_work / "linked"); }, "no longer the package" },
        { __LINE__, [](auto const& path) { std::filesystem::remove(path); }, "No such file" },
    };
    offer({ { "signature", base64(m_key.sign_package(m_package, "0.1.8")) } });
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        // The name the hard link case leaves behind would make creating the link fail if it ran
        // again; removing a name that is not there is no error.
        std::filesystem::remove(m_work / "linked");
        auto context = plugin();
        auto const rid = Json::parse(context->call("check").payload)["rid"];
        ASSERT_TRUE(context->call("download", { { "rid", rid } }).ok);
        // Done after the download was verified, so only a second check at install can notice it.
        c.change(staged());
        auto const installed = context->call("install", { { "rid", rid } });
        EXPECT_FALSE(installed.ok);
        EXPECT_THAT(installed.payload, HasSubstr(c.error));
        EXPECT_EQ(read_bytes(m_executable), "#!/bin/sh\necho old\n");
        EXPECT_EQ(read_bytes(other), read_bytes("/bin/true"));
        // Whatever stood under the staged name is gone as well, be it a pipe, a link or an altered
        // file.
        EXPECT_THAT(folder(), ElementsAre("ombrix"));
    }
}

TEST_F(Updater, StaleStagingFilesOfThisUserAreRemovedAtStart)
{
    tests::also_as_ordinary_user();
    // A download that never finished, and a verified package never installed (the program
    // ends through _exit, which runs no clean-up).
    write_bytes(m_install / ".ombrix.update-0123456789abcdef.part", "half a package");
    write_bytes(m_install / ".ombrix.update-fedcba9876543210.part", "another");
    write_bytes(m_install / ".ombrix.update-0123456789abcdef", "a verified package");
    // Not ours, or not named as ours: left alone.
    std::vector<std::string> kept { ".ombrix.update-0123456789abcdef.bak", ".ombrix.update-0123456789ABCDEF.part",
        ".ombrix.update-0123.part", ".other.update-0123456789abcdef.part", "ombrix.update-0123456789abcdef.part" };
    for (auto const& name : kept)
        write_bytes(m_install / name, "x");
    auto const target = m_work / "target";
    write_bytes(target, "kept");
    // The name fits, but this is a link; the target's text is read at the end to show that it was
    // not followed. The directory after it has a fitting name too and is kept.
    std::filesystem::create_symlink(target, m_install / ".ombrix.update-00000000000000aa.part");
    std::filesystem::create_directory(m_install / ".ombrix.update-00000000000000bb.part");
    kept.insert(kept.end(), { ".ombrix.update-00000000000000aa.part", ".ombrix.update-00000000000000bb.part" });
    // Giving a file to another user takes root, so this part runs only then. 65534 is the usual
    // number of nobody.
    if (::geteuid() == 0) {
        write_bytes(m_install / ".ombrix.update-00000000000000cc.part", "a stranger's");
        ASSERT_EQ(::chown((m_install / ".ombrix.update-00000000000000cc.part").c_str(), 65534, 65534), 0);
        kept.push_back(".ombrix.update-00000000000000cc.part");
    }

    // Making and initializing the plugin is the whole step under test; no command is called, and
    // the returned context is dropped at once.
    plugin();
    kept.push_back("ombrix");
    // folder() returns sorted names, so the expected list has to be in the same order.
    std::ranges::sort(kept);
    EXPECT_EQ(folder(), kept);
    EXPECT_EQ(read_bytes(target), "kept");
}

TEST_F(Updater, AFolderThisUserCannotWriteIsNeverTouched)
{
    tests::also_as_ordinary_user();
    // Permission bits do not hold root back, so the folder below would still be writable and the
    // install would succeed.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes every folder; the run as nobody covers this";
    offer({ { "signature", base64(m_key.sign_package(m_package, "0.1.8")) } });
    auto context = plugin();
    auto const rid = Json::parse(context->call("check").payload)["rid"];
    // Taken away after the check, so the offer is already there and the refusal belongs to the
    // install. 0555 still allows listing and reading.
    ASSERT_EQ(::chmod(m_install.path().c_str(), 0555), 0);
    auto const installed = context->call("download_and_install", { { "rid", rid } });
    // Given back right after the call, before the checks, because files in a folder without write
    // permission cannot be removed.
    ASSERT_EQ(::chmod(m_install.path().c_str(), 0755), 0);
    EXPECT_FALSE(installed.ok);
    EXPECT_EQ(installed.payload,
        "OmbriX cannot replace itself in " + m_install.path().string()
            + ", which this user cannot write: update with the system package manager");
    EXPECT_EQ(read_bytes(m_executable), "#!/bin/sh\necho old\n");
    EXPECT_THAT(folder(), ElementsAre("ombrix"));
}

TEST(UpdateVersions, Order)
{
    // Numbers are compared as numbers: 0.2.0 is above 0.1.99, and rc.2 below rc.10, where text
    // order would say the opposite. A prerelease is below its release, a word is above a number,
    // the longer of two otherwise equal prereleases wins, and what follows a plus sign is ignored.
    struct Case {
        int line;
        char const* a;
        char const* b;
        int order;
    } const cases[] = {
        { __LINE__, "0.1.7", "0.1.7", 0 },
        { __LINE__, "0.1.8", "0.1.7", 1 },
        { __LINE__, "0.2.0", "0.1.99", 1 },
        { __LINE__, "1.0.0", "0.9.9", 1 },
        { __LINE__, "0.1.7-rc.1", "0.1.7", -1 },
        { __LINE__, "0.1.7-rc.2", "0.1.7-rc.10", -1 },
        { __LINE__, "0.1.7-alpha", "0.1.7-1", 1 },
        { __LINE__, "0.1.7-rc.1.x", "0.1.7-rc.1", 1 },
        { __LINE__, "0.1.7+build.5", "0.1.7", 0 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.line);
        // The result is compared exactly, so it has to be -1, 0 or 1 and not just any number of
        // the right sign.
        EXPECT_EQ(framework::compare_versions(*framework::SemanticVersion::parse(c.a), *framework::SemanticVersion::parse(c.b)), c.order);
    }
}

TEST(UpdateEndpoints, SecureOrLoopback)
{
    EXPECT_TRUE(framework::is_allowed_update_endpoint("https://api.example.com/api/app/latest"));
    EXPECT_TRUE(framework::is_allowed_update_endpoint("http://127.0.0.1:8080/api/app/latest"));
    EXPECT_TRUE(framework::is_allowed_update_endpoint("http://localhost/api/app/latest"));
    EXPECT_TRUE(framework::is_allowed_update_endpoint("http://[::1]:9/api/app/latest"));
    EXPECT_FALSE(framework::is_allowed_update_endpoint("http://api.example.com/api/app/latest"));
    EXPECT_FALSE(framework::is_allowed_update_endpoint("http://127.0.0.1@evil.example/latest"));
    EXPECT_FALSE(framework::is_allowed_update_endpoint("http://127.0.0.1.evil.example/latest"));
}

}
}
