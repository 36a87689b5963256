/*
 * Performs one bounded HTTPS GET with libcurl and returns the body bytes or a classified
 * HttpError. get rejects addresses that are not https, then configures a fresh easy handle for
 * https only, with certificate checks against the configured bundle and with size and time limits,
 * and then performs the transfer. A Transfer record, shared with the callbacks through libcurl's
 * user pointers, collects the body, enforces the byte cap, reports progress and detects stalls.
 * The flags it sets let classify tell the callbacks' aborts apart. Any libcurl failure or non-200
 * status becomes an error.
 */
#include "update/http_client.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "url/url.h"

namespace quillnest::update {
namespace {

// call_once makes concurrent get calls initialise libcurl a single time before any handle is
// created.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lets unique_ptr free the easy handle on every return path of get.
struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// Lives on get's stack for one transfer; the callbacks reach it by address, which stays valid
// because curl_easy_perform returns only after the transfer ends.
struct Transfer {
    // Needed by on_body to query the announced length and by classify to read the status.
    CURL* handle = nullptr;
    std::vector<std::uint8_t> body;
    std::uint64_t max_bytes = 0;
    bool too_large = false;
    // Points at get's argument, which may be an empty function; on_body checks for that.
    const ProgressFn* progress = nullptr;
    // The stall limit, kept here because libcurl's low-speed check averages over a window of
    // seconds and so notices a stall after a fast start only late.
    std::optional<std::chrono::steady_clock::duration> stall;
    // Starts at construction, so a transfer that never receives a byte also counts as stalled once
    // the limit passes.
    std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
    curl_off_t last_received = 0;
    // Set only by on_transfer_info, so classify can tell a stall from any other callback abort.
    bool stalled = false;
};

// Any change in the received count resets the clock. The transfer aborts only after the count has
// stayed the same for the whole stall limit. For example, with a 30 s limit and the last byte at
// 10 s, the call at 40 s aborts.
int on_transfer_info(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    if (!transfer.stall)
        return 0;
    auto now = std::chrono::steady_clock::now();
    if (received != transfer.last_received) {
        transfer.last_received = received;
        transfer.last_byte = now;
        return 0;
    }
    if (now - transfer.last_byte >= *transfer.stall) {
        transfer.stalled = true;
        return 1;  // aborts the transfer
    }
    return 0;
}

std::size_t on_body(char* data, std::size_t, std::size_t size, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    // Counted here: the server may announce no length, or a false one.
    if (size > transfer.max_bytes - transfer.body.size()) {
        transfer.too_large = true;
        return 0;  // aborts the transfer
    }
    curl_off_t announced = -1;
    curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    std::optional<std::uint64_t> total;
    if (announced >= 0)
        total = static_cast<std::uint64_t>(announced);
    // Reserves once, on the first chunk, and only when the announced length fits the cap, so a
    // false large announcement cannot cause a reservation beyond max_bytes.
    if (transfer.body.empty() && total && *total <= transfer.max_bytes)
        transfer.body.reserve(*total);
    transfer.body.insert(transfer.body.end(), data, data + size);
    // progress receives the chunk size and the announced total, or no total when the server sent
    // no length.
    if (transfer.progress && *transfer.progress)
        (*transfer.progress)(size, total);
    return size;
}

// Prefers the error buffer's text over libcurl's generic message. CURLE_ABORTED_BY_CALLBACK and
// CURLE_WRITE_ERROR are checked against the Transfer flags because the callbacks here raise those
// codes.
HttpError classify(CURLcode code, const Transfer& transfer, const char* error_buffer) {
    std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
            return {HttpFailure::NotHttps, 0,
                    "the server redirected to an address that is not https"};
        // Raised when CURLOPT_MAXFILESIZE_LARGE sees a size above the cap.
        case CURLE_FILESIZE_EXCEEDED:
            return {HttpFailure::TooLarge, 0, "the answer is larger than allowed"};
        case CURLE_ABORTED_BY_CALLBACK:
            if (transfer.stalled)
                return {HttpFailure::Network, 0, "the download stalled"};
            return {HttpFailure::Other, 0, detail};
        case CURLE_WRITE_ERROR:
            if (transfer.too_large)
                return {HttpFailure::TooLarge, 0, "the answer is larger than allowed"};
            return {HttpFailure::Other, 0, detail};
        // Reached through CURLOPT_FAILONERROR, which turns statuses of 400 and above into this
        // code.
        case CURLE_HTTP_RETURNED_ERROR: {
            long status = 0;
            curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
            return {HttpFailure::HttpStatus, status,
                    "the server answered " + std::to_string(status)};
        }
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_PROXY:
            return {HttpFailure::Network, 0, detail};
        default:
            return {HttpFailure::Other, 0, detail};
    }
}

}  // namespace

std::string HttpError::text() const {
    return detail;
}

HttpClient::HttpClient(HttpClientConfig config) : config_(std::move(config)) {}

std::expected<std::vector<std::uint8_t>, HttpError> HttpClient::get(
    std::string_view address, const TransferLimits& limits, const ProgressFn& progress) const {
    // Checked before libcurl starts; redirects are held to https by the protocol options below.
    auto parsed = url::parse_url(address);
    if (!parsed || parsed->scheme != url::Scheme::Https)
        return std::unexpected(HttpError{HttpFailure::NotHttps, 0, "the address is not https"});
    const std::string href = parsed->href();

    init_curl_once();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy)
        return std::unexpected(HttpError{HttpFailure::Other, 0, "the HTTP client could not start"});
    CURL* handle = easy.get();
    Transfer transfer{handle, {}, limits.max_bytes, false, &progress};
    transfer.stall = limits.stall;
    // Zeroed so classify can tell an empty buffer from one libcurl filled.
    char error_buffer[CURL_ERROR_SIZE] = {};

    const std::string ca_bundle = config_.ca_bundle.string();
    // The && chain stops at the first option libcurl refuses, and any refusal ends in the single
    // setup error below.
    bool ok = curl_easy_setopt(handle, CURLOPT_URL, href.c_str()) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2) == CURLE_OK &&
              // Only the given authorities: no compiled-in or environment path besides them.
              curl_easy_setopt(handle, CURLOPT_CAINFO, ca_bundle.c_str()) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_USERAGENT, config_.user_agent.c_str()) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                               static_cast<curl_off_t>(limits.max_bytes)) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                               static_cast<long>(limits.connect.count())) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK;
    // No overall timeout is set when limits.total is empty.
    if (ok && limits.total) {
        ok = curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS,
                              static_cast<long>(limits.total->count())) == CURLE_OK;
    }
    // libcurl's progress callbacks are off unless NOPROGRESS is 0, so on_transfer_info runs only
    // when a stall limit is given.
    if (ok && limits.stall) {
        ok = curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_transfer_info) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    }
    if (!ok)
        return std::unexpected(
            HttpError{HttpFailure::Other, 0, "the HTTP client could not be set up"});

    CURLcode code = curl_easy_perform(handle);
    if (code != CURLE_OK)
        return std::unexpected(classify(code, transfer, error_buffer));
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // Rejects success statuses other than 200 as well, such as 204.
    if (status != 200) {
        return std::unexpected(HttpError{HttpFailure::HttpStatus, status,
                                         "the server answered " + std::to_string(status)});
    }
    // Moves the bytes out, since transfer is not used again.
    return std::move(transfer.body);
}

}  // namespace quillnest::update
