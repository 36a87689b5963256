#pragma once

// Update checks and installs: the program's side of talking to the update server.
//
// `check` fetches the release manifest and records what it found; `install` downloads the
// update the last check found, verifies it and installs it, restarting the program. Both block
// their thread (network transfers): callers run them on the run time's blocking pool.
//
// The updater reports only through three small interfaces that the application supplies: the
// update status (`StatusSink`, the state's update status), download progress (`ProgressSink`,
// the page's "update-progress" event) and the restart hooks (installer.h: lock the state,
// release the bus name).
//
// Ordering. One mutex (`commit_`) covers the start and the end of a check and the start of an
// install, so the installing flag and the status move together: a check never starts during an
// install, and a check that started before an install and finishes during it leaves the status
// and the found update alone. The mutex is held while the status sink runs (it takes the state's
// lock for a moment and posts an event); the sink never calls back into the updater.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "update/http_client.h"
#include "update/installer.h"
#include "update/manifest.h"

namespace quillnest::update {

// The update status as the page shows it: one of six states with its fields.
struct Status {
    enum class State : std::uint8_t { Unknown, Checking, UpToDate, Available, Installing, Failed };
    State state = State::Unknown;
    std::string version;               // Available, Installing, Failed
    std::optional<std::string> notes;  // Available
    std::string message;               // Failed
    std::string checked_at;            // UpToDate: RFC 3339, UTC, whole seconds

    static Status unknown() { return {}; }
    static Status checking() { return {State::Checking}; }
    static Status up_to_date(std::string checked_at) {
        return {State::UpToDate, {}, {}, {}, std::move(checked_at)};
    }
    static Status available(std::string version, std::optional<std::string> notes) {
        return {State::Available, std::move(version), std::move(notes)};
    }
    static Status installing(std::string version) {
        return {State::Installing, std::move(version)};
    }
    static Status failed(std::string version, std::string message) {
        return {State::Failed, std::move(version), {}, std::move(message)};
    }
    friend bool operator==(const Status&, const Status&) = default;
};

class StatusSink {
  public:
    virtual ~StatusSink() = default;
    virtual Status current() = 0;
    // Sends "state-changed" when the status really changes.
    virtual void set(Status status) = 0;
};

class ProgressSink {
  public:
    virtual ~ProgressSink() = default;
    // The download's percentage, 0 to 100; a failure to deliver it is the sink's to ignore.
    virtual void update_progress(int percent) = 0;
};

// ---- Messages --------------------------------------------------------------------------------

inline constexpr std::string_view kAlreadyInstallingText =
    "Quillnest is already installing an update.";
inline constexpr std::string_view kNoUpdateText =
    "There\u2019s no update to install. Check for updates first.";
inline constexpr std::string_view kSecurityCheckText =
    "The downloaded update failed Quillnest\u2019 security check, so it wasn\u2019t installed. "
    "Please try again later.";
inline constexpr std::string_view kDownloadFailedText =
    "The download didn\u2019t finish. Check your internet connection and try again.";

// "Quillnest couldn't check for updates ({error})."
std::string couldnt_check_text(std::string_view error);
// "{host} has no update information right now. Please try again later."
std::string no_update_information_text(std::string_view host);
// "Couldn't reach {host}. Check your internet connection and try again."
std::string couldnt_reach_text(std::string_view host);
// "The update couldn’t be installed ({error}). You can download the new version from {host}."
std::string couldnt_install_text(std::string_view error, std::string_view product_host);

// ---- Progress --------------------------------------------------------------------------------

// The percentage of one download: received × 100 / total (the product saturating at 2^64 − 1,
// rounded down, capped at 100), reported only when it changes; nothing without a total.
class ProgressCounter {
  public:
    std::optional<int> add(std::uint64_t piece, std::optional<std::uint64_t> total);

  private:
    std::uint64_t received_ = 0;
    std::optional<int> last_;
};

// ---- The updater -----------------------------------------------------------------------------

struct UpdaterConfig {
    std::string endpoint;         // https address of latest.json
    std::string public_key;       // Base64 of the minisign public-key file
    std::string current_version;  // the running version, a semantic version
    std::string platform{kPlatformKey};
    std::filesystem::path ca_bundle;  // trusted certificate authorities (PEM)
    std::string product_host;         // where users can download the program themselves
    InstallLayout layout;
    TransferLimits manifest_transfer = manifest_limits(kMaxManifestBytes);
    TransferLimits package_transfer = package_limits();
    ExtractLimits extract_limits;
    ExecProgram exec = exec_program;
};

// The update a check found, kept for install.
struct FoundUpdate {
    std::string version;
    std::optional<std::string> notes;
    PlatformRelease package;
};

class Updater {
  public:
    Updater(UpdaterConfig config, StatusSink& status, ProgressSink& progress, RestartHooks& hooks);

    // Asks the server. The newer version's text, nothing when up to date (or when the manifest
    // has no entry for this platform), or the message for the user. `quiet` (the background
    // loop) skips the "checking" status.
    std::expected<std::optional<std::string>, std::string> check(bool quiet);

    // Downloads, verifies and installs the found update, then restarts into it: returns only
    // with the failure's message.
    std::expected<void, std::string> install();

    std::optional<FoundUpdate> pending() const;
    bool installing() const { return installing_.load(); }

  private:
    struct CheckOutcome;
    CheckOutcome fetch_release();
    std::expected<void, std::string> download_verify_install(const FoundUpdate& update);

    UpdaterConfig config_;
    StatusSink& status_;
    ProgressSink& progress_;
    RestartHooks& hooks_;
    std::string host_;  // the endpoint's host, for the messages

    mutable std::mutex commit_;  // also guards pending_
    std::optional<FoundUpdate> pending_;
    std::atomic<bool> installing_{false};
};

}  // namespace quillnest::update
