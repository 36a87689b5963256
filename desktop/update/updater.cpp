/*
 * Runs the two update operations behind Updater. A check fetches and reads the release manifest in
 * fetch_release, then records the result under commit_. An install takes the recorded pending
 * update, downloads it, verifies its signature and hands it to the installer. Network work runs
 * outside the mutex, which is taken only briefly before and after. installing_ is read again after
 * a check's fetch, so a check that overlaps an install leaves the status and the pending update
 * alone.
 */
#include "update/updater.h"

#include <limits>
#include <variant>

#include "common/clock.h"
#include "update/minisign.h"
#include "url/url.h"

namespace quillnest::update {
namespace {

// True when the text holds anything besides the listed blanks; an empty string or one made only of
// them gives false, so a notes field of blanks alone is dropped.
bool has_non_blank(std::string_view text) {
    // JSON text is UTF-8; the blanks a notes field may be made of are ASCII white space and the
    // Unicode spaces a text editor produces.
    static constexpr std::string_view kBlanks[] = {
        " ",      "\t",     "\n",     "\r",     "\v",     "\f",     "\u0085", "\u00A0", "\u1680",
        "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
        "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
    // Each pass strips one blank from the front, matched as its whole UTF-8 byte sequence, so a
    // multi-byte space goes in one step; the loop stops at the first byte that begins none of
    // them.
    while (!text.empty()) {
        bool blank = false;
        for (std::string_view space : kBlanks) {
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                blank = true;
                break;
            }
        }
        if (!blank)
            return true;
    }
    return false;
}

// When the address doesn't parse, the whole text stands in for the host, so the messages still
// name something.
std::string host_of(std::string_view address) {
    auto parsed = url::parse_url(address);
    return parsed ? parsed->hostname() : std::string(address);
}

}  // namespace

std::string couldnt_check_text(std::string_view error) {
    return "Quillnest couldn't check for updates (" + std::string(error) + ").";
}

std::string no_update_information_text(std::string_view host) {
    return std::string(host) + " has no update information right now. Please try again later.";
}

std::string couldnt_reach_text(std::string_view host) {
    return "Couldn't reach " + std::string(host) +
           ". Check your internet connection and try again.";
}

std::string couldnt_install_text(std::string_view error, std::string_view product_host) {
    return "The update couldn\u2019t be installed (" + std::string(error) +
           "). You can download the new version from " + std::string(product_host) + ".";
}

// received_ grows by every piece even while no total is known, so a later call that has a total
// counts everything received so far.
std::optional<int> ProgressCounter::add(std::uint64_t piece, std::optional<std::uint64_t> total) {
    received_ += piece;
    if (!total || *total == 0)
        return std::nullopt;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Above kMax / 100 the product would wrap, so it saturates instead. Example: 250 of 1000 bytes
    // gives 25000 / 1000 = 25; 1001 of 1000 gives 100 after the cap.
    std::uint64_t scaled = received_ > kMax / 100 ? kMax : received_ * 100;
    int percent = static_cast<int>(std::min<std::uint64_t>(scaled / *total, 100));
    // Repeats are dropped, so the sink gets one call per new value; last_ starts empty, so the
    // first percentage is reported even when it is 0.
    if (last_ == percent)
        return std::nullopt;
    last_ = percent;
    return percent;
}

// What one fetch of the manifest came to, before anything is recorded.
struct Updater::CheckOutcome {
    // A default-built outcome holds monostate, which is what the bare return {} in fetch_release
    // means.
    std::variant<std::monostate, FoundUpdate, std::string> result;  // up to date, found, message
};

// host_ is computed from config_.endpoint after config_ has been moved in; this works because
// config_ is declared before host_.
Updater::Updater(UpdaterConfig config, StatusSink& status, ProgressSink& progress,
                 RestartHooks& hooks)
    : config_(std::move(config)),
      status_(status),
      progress_(progress),
      hooks_(hooks),
      host_(host_of(config_.endpoint)) {}

std::optional<FoundUpdate> Updater::pending() const {
    std::lock_guard lock(commit_);
    return pending_;
}

// Settings are checked in order (running version, https endpoint, public key) and each failure
// becomes a couldnt_check message. The key is only validated here and not kept.
Updater::CheckOutcome Updater::fetch_release() {
    // Building: the settings must make sense before anything goes out.
    auto current = parse_semver(config_.current_version);
    if (!current)
        return {couldnt_check_text("the running version is not a valid version")};
    auto endpoint = url::parse_url(config_.endpoint);
    if (!endpoint || endpoint->scheme != url::Scheme::Https)
        return {couldnt_check_text("the update address is not an https address")};
    if (auto key = parse_public_key_base64(config_.public_key); !key)
        return {couldnt_check_text(minisign_failure_text(key.error()))};

    HttpClient client({config_.ca_bundle, "Quillnest/" + config_.current_version});
    auto body = client.get(config_.endpoint, config_.manifest_transfer);
    // A status failure means the server answered without usable data; a network failure names the
    // host; the remaining kinds carry their own text.
    if (!body) {
        switch (body.error().kind) {
            case HttpFailure::HttpStatus:
                return {no_update_information_text(host_)};
            case HttpFailure::Network:
                return {couldnt_reach_text(host_)};
            case HttpFailure::TooLarge:
                return {couldnt_check_text(manifest_failure_text(ManifestFailure::TooLarge))};
            case HttpFailure::NotHttps:
            case HttpFailure::Other:
                return {couldnt_check_text(body.error().text())};
        }
        // Reached only for a kind outside the listed cases.
        return {couldnt_check_text(body.error().text())};
    }
    std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
    auto manifest = read_release_manifest(text, config_.platform);
    if (!manifest)
        return {couldnt_check_text(manifest_failure_text(manifest.error()))};
    // Nothing is found when the manifest's version isn't strictly newer, including equal
    // precedence, or when it has no entry for this platform. Example: running 1.2.0 with a
    // manifest at 1.2.0-rc.1 is up to date.
    if (!(manifest->version > *current) || !manifest->platform)
        return {};
    std::optional<std::string> notes;
    if (manifest->notes && has_non_blank(*manifest->notes))
        notes = std::move(manifest->notes);
    return {FoundUpdate{manifest->version_text, std::move(notes), std::move(*manifest->platform)}};
}

std::expected<std::optional<std::string>, std::string> Updater::check(bool quiet) {
    // The status from before the check, so a failed check can put it back instead of leaving
    // "checking" shown.
    Status saved;
    {
        std::lock_guard lock(commit_);
        if (installing_.load())
            return std::unexpected(std::string(kAlreadyInstallingText));
        saved = status_.current();
        if (!quiet)
            status_.set(Status::checking());
    }

    CheckOutcome outcome = fetch_release();

    std::lock_guard lock(commit_);
    // An install began while we were asking: its status and its update stay as they are.
    if (installing_.load())
        return std::unexpected(std::string(kAlreadyInstallingText));
    // A failed check restores the saved status and leaves pending_ as it was, so an update found
    // earlier can still be installed.
    if (auto* message = std::get_if<std::string>(&outcome.result)) {
        status_.set(std::move(saved));
        return std::unexpected(std::move(*message));
    }
    if (auto* found = std::get_if<FoundUpdate>(&outcome.result)) {
        std::string version = found->version;
        status_.set(Status::available(version, found->notes));
        pending_ = std::move(*found);
        return version;
    }
    // Up to date clears any earlier pending update, so install then reports there is nothing to
    // install.
    pending_.reset();
    status_.set(Status::up_to_date(now_rfc3339()));
    return std::optional<std::string>();
}

// exchange under commit_ lets only one install proceed. The flag is reset on each return below,
// except the early return for an install already running, whose flag belongs to that install.
std::expected<void, std::string> Updater::install() {
    FoundUpdate update;
    {
        std::lock_guard lock(commit_);
        if (installing_.exchange(true))
            return std::unexpected(std::string(kAlreadyInstallingText));
        if (!pending_) {
            installing_.store(false);
            return std::unexpected(std::string(kNoUpdateText));
        }
        // Copied under the lock so the long download below can use it without holding commit_.
        update = *pending_;
        status_.set(Status::installing(update.version));
    }

    auto installed = download_verify_install(update);
    // Only a failure comes back: a successful install has replaced this process.
    std::string message =
        installed ? couldnt_install_text("the program did not restart", config_.product_host)
                  : std::move(installed.error());
    std::lock_guard lock(commit_);
    status_.set(Status::failed(update.version, message));
    installing_.store(false);
    return std::unexpected(std::move(message));
}

// Failures are wrapped in couldnt_install_text with product_host, except a failed transfer
// (network or status) and a failed signature check, which use fixed messages.
std::expected<void, std::string> Updater::download_verify_install(const FoundUpdate& update) {
    auto other = [&](std::string_view error) {
        return std::unexpected(couldnt_install_text(error, config_.product_host));
    };
    // Refused before anything is downloaded: a build folder is not swapped for a release.
    if (auto folder = check_install_folder(config_.layout); !folder)
        return other(folder.error());
    // fetch_release validated the key but kept nothing, so it is parsed again for verify_release.
    auto key = parse_public_key_base64(config_.public_key);
    if (!key)
        return other(minisign_failure_text(key.error()));

    HttpClient client({config_.ca_bundle, "Quillnest/" + config_.current_version});
    // A fresh counter per download, so each install's percentages start from nothing.
    ProgressCounter counter;
    auto package = client.get(update.package.url, config_.package_transfer,
                              [&](std::size_t piece, std::optional<std::uint64_t> total) {
                                  if (auto percent = counter.add(piece, total))
                                      progress_.update_progress(*percent);
                              });
    if (!package) {
        switch (package.error().kind) {
            case HttpFailure::Network:
            case HttpFailure::HttpStatus:
                return std::unexpected(std::string(kDownloadFailedText));
            case HttpFailure::TooLarge:
                return other("the download is larger than 256 MiB");
            case HttpFailure::NotHttps:
            case HttpFailure::Other:
                return other(package.error().text());
        }
        return other(package.error().text());
    }

    // Nothing is written or started before this passes.
    if (auto verified = verify_release(*package, update.package.signature, *key, update.version);
        !verified)
        return std::unexpected(std::string(kSecurityCheckText));

    // Reached only after verification. The restart hooks go to the installer, which locks the
    // state and releases the instance before exec.
    auto installed =
        install_package(*package, config_.layout, hooks_, config_.exec, config_.extract_limits);
    if (!installed)
        return other(installed.error().text());
    return {};
}

}  // namespace quillnest::update
