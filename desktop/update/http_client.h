#pragma once

// HTTPS GET on libcurl, for the release manifest and the update package.
//
// Only https is spoken, on redirects too; the peer's certificate and host name are always
// verified against the certificate authorities named by the caller (the system bundle in the
// product, a test authority in the tests), never against a path from the environment. Each body
// is capped as its bytes arrive, because Debian's libcurl enforces its own size limit only on a
// length the server announces. Transfers block their thread: run them on the run time's
// blocking pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace quillnest::update {

// The manifest: 30 s for the whole request.
inline constexpr std::chrono::seconds kManifestTimeout{30};
// The package: 30 s to connect, then 30 s without a byte ends it; no total limit, so a large
// package on a slow link still arrives.
inline constexpr std::chrono::seconds kDownloadConnectTimeout{30};
inline constexpr std::chrono::seconds kDownloadStallLimit{30};
inline constexpr std::uint64_t kMaxPackageBytes = 256ull * 1024 * 1024;
// Redirects followed before giving up.
inline constexpr long kMaxRedirects = 5;

struct TransferLimits {
    std::optional<std::chrono::milliseconds> total;  // whole request
    std::chrono::milliseconds connect{kDownloadConnectTimeout};
    std::optional<std::chrono::seconds> stall;  // no byte for this long
    std::uint64_t max_bytes = 0;
};

inline TransferLimits manifest_limits(std::uint64_t max_bytes) {
    return {.total = kManifestTimeout,
            .connect = kManifestTimeout,
            .stall = {},
            .max_bytes = max_bytes};
}

inline TransferLimits package_limits() {
    return {.total = {},
            .connect = kDownloadConnectTimeout,
            .stall = kDownloadStallLimit,
            .max_bytes = kMaxPackageBytes};
}

enum class HttpFailure : std::uint8_t {
    NotHttps,    // the address, or a redirect, is not https
    Network,     // no connection, name look-up, TLS or certificate, time-out, broken answer
    HttpStatus,  // the server answered, but not with 200
    TooLarge,    // the body passed the cap
    Other,       // anything else (bad address, unreadable CA file, too many redirects, …)
};

struct HttpError {
    HttpFailure kind = HttpFailure::Other;
    long status = 0;     // for HttpStatus
    std::string detail;  // libcurl's description or ours

    std::string text() const;
};

// Called for each piece of the body as it arrives: its length, and the total length when the
// server announced one.
using ProgressFn = std::function<void(std::size_t piece, std::optional<std::uint64_t> total)>;

struct HttpClientConfig {
    std::filesystem::path ca_bundle;  // PEM file of the trusted certificate authorities
    std::string user_agent;           // "Quillnest/<version>"
};

class HttpClient {
  public:
    explicit HttpClient(HttpClientConfig config);

    // GETs an https address and gives the body of its 200 answer.
    std::expected<std::vector<std::uint8_t>, HttpError> get(std::string_view address,
                                                            const TransferLimits& limits,
                                                            const ProgressFn& progress = {}) const;

  private:
    HttpClientConfig config_;
};

}  // namespace quillnest::update
