#pragma once
// The HTTP client of the catalogue fetch: GET only, http and https only (redirects
// included), TLS verification on, and a cap on the body it holds.

#include "platform/error.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace ombrix::services {

struct CatalogueClientOptions {
    std::chrono::milliseconds timeout { std::chrono::seconds(8) };
    std::size_t body_limit { 4 * 1024 * 1024 };
};

struct CatalogueReply {
    long status { 0 };
    // Only read for a status from 200 to 299.
    std::string body {};
    // Set when the head arrived but the body could not be read to its end (or was too large).
    std::optional<std::string> body_error {};
};

class CatalogueClient {
public:
    static Result<CatalogueClient> create(CatalogueClientOptions const& options);
    CatalogueClient(CatalogueClient&&) noexcept;
    CatalogueClient& operator=(CatalogueClient&&) noexcept;
    ~CatalogueClient();

    // The reply once its head has arrived; the error is the text of a request that failed
    // before that (bad URL, refused protocol, no connection, time-out). timeout, when given,
    // replaces the client's own for this request.
    std::expected<CatalogueReply, std::string> get(std::string const& url, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

private:
    struct Impl;
    explicit CatalogueClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// The URL with query appended after any query it carries (before a fragment); the error
// is the URL parser's text.
std::expected<std::string, std::string> append_query(std::string const& url, std::string const& query);

}
