#include "update/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "url/url.h"

namespace quillnest::update {
namespace {

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct Transfer {
    CURL* handle = nullptr;
    std::vector<std::uint8_t> body;
    std::uint64_t max_bytes = 0;
    bool too_large = false;
    const ProgressFn* progress = nullptr;
};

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
    if (transfer.body.empty() && total && *total <= transfer.max_bytes)
        transfer.body.reserve(*total);
    transfer.body.insert(transfer.body.end(), data, data + size);
    if (transfer.progress && *transfer.progress)
        (*transfer.progress)(size, total);
    return size;
}

HttpError classify(CURLcode code, const Transfer& transfer, const char* error_buffer) {
    std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
            return {HttpFailure::NotHttps, 0, "the server redirected to an address that is not https"};
        case CURLE_FILESIZE_EXCEEDED:
            return {HttpFailure::TooLarge, 0, "the answer is larger than allowed"};
        case CURLE_WRITE_ERROR:
            if (transfer.too_large)
                return {HttpFailure::TooLarge, 0, "the answer is larger than allowed"};
            return {HttpFailure::Other, 0, detail};
        case CURLE_HTTP_RETURNED_ERROR: {
            long status = 0;
            curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
            return {HttpFailure::HttpStatus, status, "the server answered " + std::to_string(status)};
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

std::string HttpError::text() const { return detail; }

HttpClient::HttpClient(HttpClientConfig config) : config_(std::move(config)) {}

std::expected<std::vector<std::uint8_t>, HttpError> HttpClient::get(
    std::string_view address, const TransferLimits& limits, const ProgressFn& progress) const {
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
    char error_buffer[CURL_ERROR_SIZE] = {};

    const std::string ca_bundle = config_.ca_bundle.string();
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
              curl_easy_setopt(handle, CURLOPT_USERAGENT, config_.user_agent.c_str()) ==
                  CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                               static_cast<curl_off_t>(limits.max_bytes)) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                               static_cast<long>(limits.connect.count())) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
              curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK;
    if (ok && limits.total) {
        ok = curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total->count())) ==
             CURLE_OK;
    }
    if (ok && limits.stall) {
        // Less than one byte a second for the whole stall time: nothing arrived.
        ok = curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
             curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                              static_cast<long>(limits.stall->count())) == CURLE_OK;
    }
    if (!ok)
        return std::unexpected(HttpError{HttpFailure::Other, 0, "the HTTP client could not be set up"});

    CURLcode code = curl_easy_perform(handle);
    if (code != CURLE_OK)
        return std::unexpected(classify(code, transfer, error_buffer));
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        return std::unexpected(
            HttpError{HttpFailure::HttpStatus, status, "the server answered " + std::to_string(status)});
    }
    return std::move(transfer.body);
}

}  // namespace quillnest::update
