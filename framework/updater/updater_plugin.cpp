/*
 * Offers the page four commands: check, download, install and download_and_install. check asks the
 * endpoints for a newer release, puts it in the global resource table as a PendingUpdate and
 * returns its rid; the other commands find the update again by that rid. The Updater they share is
 * const, so what changes between steps lives in the PendingUpdate, under its mutex. The signed
 * comment is checked before the package is fetched, and the file itself both after the fetch and
 * again when it replaces the executable.
 */
#include "framework/updater/updater_plugin.hpp"

#include "framework/log/log.hpp"
#include "framework/plugins/builtin_plugins.hpp"
#include "framework/updater/minisign.hpp"
#include "framework/updater/package_install.hpp"
#include "framework/updater/release.hpp"
#include "framework/json/text.hpp"
#include "platform/elf.hpp"
#include "platform/http_client.hpp"
#include "platform/loader_check.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <mutex>
#include <span>
#include <vector>

namespace ombrix::framework {

namespace {

// One offered release on its way from check to install. check fills release and package before the
// update enters the table; staged and signature are changed later, with the mutex held.
struct PendingUpdate {
    Release release;
    // The release's package URL, from where the release text came.
    platform::Url package {};
    std::mutex mutex;
    // The verified package, waiting beside the executable to be installed, and the
    // signature it verified with.
    std::optional<std::filesystem::path> staged;
    std::optional<MinisignSignature> signature;

    // Removes a package that was downloaded but never installed. install clears staged after it
    // succeeds, so an installed package is no longer this object's to discard.
    ~PendingUpdate()
    {
        if (staged)
            discard_staged(*staged);
    }
};

struct Settings {
    std::vector<std::string> endpoints;
    // Holds an error until a valid key is read. Only download asks for it, so check still works
    // without a key.
    Result<MinisignPublicKey> key = make_error(Code::invalid_argument, "the updater has no public key");
};

// Never reports a failure itself: settings that are no object leave the endpoints empty and the
// key an error, which check and download return when they run.
Settings read_settings(nlohmann::json const& settings)
{
    Settings read;
    if (!settings.is_object())
        return read;
    for (auto const& endpoint : settings.value("endpoints", nlohmann::json::array()))
        if (endpoint.is_string())
            read.endpoints.push_back(endpoint.get<std::string>());
    if (auto const pubkey = settings.find("pubkey"); pubkey != settings.end() && pubkey->is_string()) {
        // The setting is Base64 around the whole key text, so it is decoded before it is parsed. A
        // failure of either step ends up in the same "not valid" message.
        auto text = decode_base64(pubkey->get<std::string>());
        read.key = text ? parse_minisign_public_key(*text) : std::unexpected(text.error());
        if (!read.key)
            read.key = make_error(Code::invalid_argument, "the updater's public key is not valid: " + read.key.error().message);
    }
    return read;
}

// The shared_ptr handed back keeps the update, and so its staged file, alive while a step runs,
// even if the table lets go of it meanwhile.
Result<std::shared_ptr<PendingUpdate>> pending(std::uint64_t rid)
{
    auto update = std::static_pointer_cast<PendingUpdate>(ResourceTable::global().get(std::uint32_t(rid)));
    if (!update)
        return make_error(Code::not_found, invalid_resource_text(rid));
    return update;
}

class Updater {
public:
    Updater(UpdaterOptions options, Settings settings, PluginContext::Identity identity)
        : m_options(std::move(options))
        , m_settings(std::move(settings))
        , m_identity(std::move(identity))
    {
    }

    // Asks the endpoints in their configured order, and the first that answers with parseable JSON
    // decides. A failed fetch, too deep a nesting or broken JSON moves on to the next. With three
    // endpoints, the first unreachable and the second answering JSON without a version, the result
    // is the second's error and the third is not asked.
    Result<nlohmann::json> check() const
    {
        if (m_settings.endpoints.empty())
            return make_error(Code::unavailable, std::string(no_endpoints_text));
        auto const current = SemanticVersion::parse(m_identity.version);
        if (!current)
            return make_error(Code::internal, "the running version does not parse: " + m_identity.version);
        // Three layers: empty outside means no endpoint gave JSON, an error in the middle means
        // the JSON was no valid release, and empty inside means nothing newer.
        std::optional<Result<std::optional<Release>>> read;
        platform::ReplyOrigin origin;
        for (auto const& endpoint : m_settings.endpoints) {
            // An endpoint that is not allowed ends the check instead of being skipped, but only
            // when its turn comes: an earlier one that answered has already left the loop.
            if (!is_allowed_update_endpoint(endpoint))
                return make_error(Code::denied, std::string(insecure_endpoint_text));
            auto body = m_options.transport.fetch_release(endpoint);
            if (!body) {
                log::warn("updater", "{}: {}", endpoint, body.error().message);
                continue;
            }
            // Checked before any value is built: a deep one copies and prints itself recursively.
            if (json::nesting_exceeds(body->body)) {
                log::warn("updater", "{}: {}", endpoint, json::too_deep_text);
                continue;
            }
            // With exceptions switched off, broken JSON comes back as a discarded value instead of
            // throwing.
            auto parsed = nlohmann::json::parse(body->body, nullptr, false);
            if (parsed.is_discarded())
                continue;
            read = read_release(parsed, *current, update_platform());
            // Kept for the package URL, which is built below from the release's url together with
            // the origin of the reply that named it.
            origin = body->origin;
            break;
        }
        if (!read)
            return make_error(Code::unavailable, std::string(invalid_release_text));
        auto release = TRY(std::move(*read));
        // The page reads null as "no update"; a real offer is an object with a rid.
        if (!release)
            return nlohmann::json(nullptr);
        auto update = std::make_shared<PendingUpdate>();
        update->release = std::move(*release);
        update->package = platform::Url::named_by(origin, update->release.url);
        auto const& found = update->release;
        nlohmann::json handle = {
            { "currentVersion", m_identity.version },
            { "version", found.version },
            { "date", found.pub_date ? nlohmann::json(*found.pub_date) : nlohmann::json(nullptr) },
            { "body", found.notes ? nlohmann::json(*found.notes) : nlohmann::json(nullptr) },
            { "rawJson", found.raw },
            { "available", true },
        };
        // From here the table shares out the update, and the page holds only the number it passes
        // back to the later steps.
        handle["rid"] = ResourceTable::global().add(std::move(update));
        return handle;
    }

    // Fetches the package beside the executable and keeps it only once it verified.
    Result<void> download(PendingUpdate& update) const
    {
        std::lock_guard lock(update.mutex);
        // The lock is held through the whole fetch, so a second download of the same update waits,
        // finds the package staged and succeeds without fetching again.
        if (update.staged)
            return {};
        // Asked before the transfer, so a folder that fails the check costs no download.
        TRY_VOID(check_update_folder(m_options.executable));
        auto const& key = m_settings.key;
        if (!key)
            return std::unexpected(key.error());
        auto signature = TRY(signature_of(update.release));
        // The release text is not signed: only the signed comment says what the package is.
        // It is read before anything is fetched, so a package for another product, system,
        // machine or version is never written here.
        if (auto named = check_signed_comment(signature, *key, update.release.version); !named)
            return refused(update.release, named.error());
        auto const staged = staging_path(m_options.executable);
        auto downloaded = m_options.transport.download(update.package, staged);
        if (!downloaded) {
            discard_staged(staged);
            return std::unexpected(downloaded.error());
        }
        if (auto verified = check_staged(staged, package_check(signature, *key)); !verified) {
            discard_staged(staged);
            return refused(update.release, verified.error());
        }
        // Set only after every check passed: for install and the destructor, a staged path means a
        // verified file that this update owns.
        update.staged = staged;
        update.signature = std::move(signature);
        return {};
    }

    Result<void> install(PendingUpdate& update) const
    {
        std::lock_guard lock(update.mutex);
        // Needs a successful download of the same update first. It also guarantees a valid key,
        // because download returns before staging anything without one; that is why the key is
        // dereferenced below without a test.
        if (!update.staged || !update.signature)
            return make_error(Code::invalid_argument, "the update has not been downloaded");
        // A failure here leaves the package staged, so install can be tried again without another
        // download.
        TRY_VOID(check_update_folder(m_options.executable));
        // Verified again on the file that is renamed: it waited beside the executable since
        // its download, and verify and install are two steps.
        auto replaced = replace_executable(*update.staged, m_options.executable, package_check(*update.signature, *m_settings.key));
        // A failed replacement gives the package up, and the next install reports that nothing was
        // downloaded until download has run again.
        if (!replaced) {
            discard_staged(*update.staged);
            update.staged.reset();
            return refused(update.release, replaced.error());
        }
        update.staged.reset();
        log::info("updater", "installed {} at {}; the program it replaced stays at {} until the new one has started",
            update.release.version, m_options.executable.string(), previous_executable(m_options.executable).string());
        return {};
    }

private:
    // Logs the refusal with the release's version and keeps the error's code, adding only a prefix
    // to the message the page gets.
    static std::unexpected<Error> refused(Release const& release, Error const& error)
    {
        log::warn("updater", "refused the package of {}: {}", release.version, error.message);
        return make_error(error.code, "the update package was refused: " + error.message);
    }

    // The signature over the file's bytes, that the file is a program this machine runs, and
    // that the system's loader finds every library and symbol version it needs: a package
    // linked on a newer system passes the first two and never starts here.
    static StagedCheck package_check(MinisignSignature const& signature, MinisignPublicKey const& key)
    {
        // Captures by reference, so the check must run while signature and key still exist. Both
        // callers use it within one call, and download moves its signature away only afterwards.
        return [&signature, &key](int fd, std::filesystem::path const& staged) -> Result<void> {
            // The signature goes first, so the two checks after it only look at a file signed with
            // the configured key.
            TRY_VOID(verify_minisign_fd(fd, staged.string(), signature, key));
            if (auto runs = platform::check_runs_here(fd, "the package"); !runs)
                return make_error(Code::denied, runs.error().message);
            if (auto resolves = platform::check_loader_resolves(staged, "the package"); !resolves)
                return make_error(Code::denied, resolves.error().message);
            return {};
        };
    }

    // Every field that decides the install must be named and match this build. A comment that
    // leaves fields out (minisign's own names only a timestamp and the file's name) is told
    // which, and the comment a package for this offer is signed with.
    Result<void> check_signed_comment(MinisignSignature const& signature, MinisignPublicKey const& key,
        std::string const& offered) const
    {
        // The comment has to verify before its fields are read, since they decide whether the
        // package is fetched at all.
        TRY_VOID(verify_trusted_comment(signature, key));
        auto const fields = TRY(trusted_comment_fields(signature.trusted_comment));
        // version must stay last: the exact comparison below takes the first three entries, and
        // the version is compared on its own.
        std::pair<std::string_view, std::string_view> const wanted[] = {
            { "file", m_options.product },
            { "os", update_os() },
            { "arch", update_arch() },
            { "version", offered },
        };
        std::vector<std::string_view> missing;
        // Gathers all absent or empty fields before failing, so one message names them all. A
        // comment with only a file name is told "os, arch, version".
        for (auto const& [name, value] : wanted) {
            if (auto const found = fields.find(name); found == fields.end() || found->second.empty())
                missing.push_back(name);
        }
        if (!missing.empty())
            return make_error(Code::denied,
                fmt::format("its signature names no {}: a package is signed with the trusted comment "
                            "\"file:{}\\tos:{}\\tarch:{}\\tversion:{}\" (fields separated by tabs)",
                    fmt::join(missing, ", "), m_options.product, update_os(), update_arch(), offered));
        for (auto const& [name, value] : std::span(wanted).first(3)) {
            auto const& found = fields.find(name)->second;
            // An empty wanted value, such as a product that was not set, is refused and never
            // counts as a match.
            if (value.empty() || found != value)
                return make_error(Code::denied, fmt::format("its signature names {} {}, not {}", name, found, value));
        }
        // Compared as a version, not as text: a signed "v1.4.0" matches an offered "1.4.0", whose
        // own "v" read_release has already removed.
        auto const& named = fields.find("version")->second;
        std::string_view bare = named;
        if (bare.starts_with('v'))
            bare.remove_prefix(1);
        auto const signed_as = SemanticVersion::parse(bare);
        auto const release = SemanticVersion::parse(offered);
        // Only equality passes. An older package with a genuine signature is refused when the
        // release text offers it under a newer number.
        if (!signed_as || !release || compare_versions(*signed_as, *release) != 0)
            return make_error(Code::denied, fmt::format("its signature names version {}, not {}", named, offered));
        return {};
    }

    // The release carries the signature file as Base64, so bad encoding and bad contents are told
    // apart in the message.
    static Result<MinisignSignature> signature_of(Release const& release)
    {
        auto text = decode_base64(release.signature);
        if (!text)
            return make_error(Code::invalid_argument, "the update's signature is not valid Base64");
        auto signature = parse_minisign_signature(*text);
        if (!signature)
            return make_error(Code::invalid_argument, "the update's signature is not valid: " + signature.error().message);
        return signature;
    }

    UpdaterOptions m_options;
    Settings m_settings;
    PluginContext::Identity m_identity;
};

}

bool is_allowed_update_endpoint(std::string_view url)
{
    return platform::check_hop_url(url).has_value();
}

std::unique_ptr<Plugin> make_updater_plugin(UpdaterOptions options)
{
    class UpdaterPlugin final : public Plugin {
    public:
        explicit UpdaterPlugin(UpdaterOptions options)
            : m_options(std::move(options))
        {
        }
        std::string_view name() const override { return "updater"; }
        Result<void> initialize(PluginContext& context) override
        {
            // Runs before the commands are registered, so it cannot meet a package they staged. It
            // also has to come before m_options is moved from on the next line.
            remove_stale_staging(m_options.executable);
            // Shared by the commands, which each capture the pointer, so the Updater lives as long
            // as any of them.
            auto updater = std::make_shared<Updater const>(std::move(m_options), read_settings(context.settings()), context.identity());
            // A step on the update the page holds by its resource id.
            auto step = [updater](std::string_view name, Result<void> (*run)(Updater const&, PendingUpdate&)) {
                return blocking_command(
                    name,
                    [updater, run](std::uint64_t rid) -> Result<void> {
                        auto update = TRY(pending(rid));
                        return run(*updater, *update);
                    },
                    resource_id);
            };
            // Progress messages on the page's channel (onEvent) are not sent: the page does
            // not read them.
            context.add_commands({
                blocking_command("check", [updater] { return updater->check(); }),
                step("download", [](Updater const& updater, PendingUpdate& update) { return updater.download(update); }),
                step("install", [](Updater const& updater, PendingUpdate& update) { return updater.install(update); }),
                step("download_and_install",
                    [](Updater const& updater, PendingUpdate& update) -> Result<void> {
                        // The lock is free between the two calls, so install tests for the staged
                        // package itself. A failed download returns here, and one already done is
                        // not repeated.
                        TRY_VOID(updater.download(update));
                        return updater.install(update);
                    }),
            });
            return {};
        }

    private:
        UpdaterOptions m_options;
    };
    return std::make_unique<UpdaterPlugin>(std::move(options));
}

}
