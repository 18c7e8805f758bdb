/*
 * Reads, writes and removes text secrets through libsecret's blocking calls. Each operation copies
 * its string views into std::string, because the C interface needs terminated text, and passes the
 * same static schema with the key as its one attribute. A GError coming back is turned into an
 * Error and released in one place.
 */
#include "platform/secret_store.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

namespace ombrix::platform {

namespace {

SecretSchema const* schema()
{
    // Items are found by the key attribute alone; the schema name keeps them ours.
    static SecretSchema const value = {
        "org.ombrix.SignIn",
        SECRET_SCHEMA_NONE,
        {
            { "key", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &value;
}

// Takes ownership of error, so a caller must not touch it afterwards. Null is accepted and reads
// as "unknown error".
Error from_gerror(std::string_view operation, GError* error)
{
    Error result { Code::unavailable, fmt::format("{}: {}", operation, error && error->message ? error->message : "unknown error") };
    if (error)
        g_error_free(error);
    return result;
}

}

Result<std::optional<std::string>> secret_lookup(std::string_view key)
{
    std::string const k(key);
    GError* error = nullptr;
    // The attribute list is variadic: name and value pairs closed by a null.
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "key", k.c_str(), nullptr);
    if (error)
        return std::unexpected(from_gerror("secret_password_lookup", error));
    // Null without an error means that nothing is stored under the key.
    if (!value)
        return std::optional<std::string> {};
    std::string text(value);
    secret_password_free(value);
    return std::optional<std::string>(std::move(text));
}

Result<void> secret_store(std::string_view key, std::string_view value, std::string_view label)
{
    std::string const k(key), v(value), l(label);
    GError* error = nullptr;
    gboolean stored = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, l.c_str(), v.c_str(), nullptr, &error, "key", k.c_str(), nullptr);
    // A refusal that sets no GError still counts as a failure.
    if (error || !stored)
        return std::unexpected(from_gerror("secret_password_store", error));
    return {};
}

Result<void> secret_clear(std::string_view key)
{
    std::string const k(key);
    GError* error = nullptr;
    // The returned flag is also false when no item matched, so only error tells a failure.
    secret_password_clear_sync(schema(), nullptr, &error, "key", k.c_str(), nullptr);
    if (error)
        return std::unexpected(from_gerror("secret_password_clear", error));
    return {};
}

}
