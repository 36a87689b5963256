/*
 * Connects the updater to the application. The two conversions map each status state one to one
 * between the updater's form and the state's. The sinks and hooks forward to the core, the page
 * and the shell functions. UpdateService posts every check and install to the blocking executor.
 * start runs a one-time clean-up there and starts the background loop on the workers' executor,
 * with leftovers_ and install_began_ keeping the clean-up from running once an install has begun.
 */
#include "update_service/update_service.h"

#include <asio/post.hpp>
#include <utility>

#include "shell/command_bridge.h"
#include "state/core.h"
#include "update/installer.h"

namespace quillnest::update_service {

namespace {

using UpdaterState = update::Status::State;
using CoreState = state::UpdateStatus::State;

}  // namespace

state::UpdateStatus to_state_status(const update::Status& status) {
    switch (status.state) {
        case UpdaterState::Unknown:
            return state::UpdateStatus::unknown();
        case UpdaterState::Checking:
            return state::UpdateStatus::checking();
        case UpdaterState::UpToDate:
            return state::UpdateStatus::up_to_date(status.checked_at);
        case UpdaterState::Available:
            return state::UpdateStatus::available(status.version, status.notes);
        case UpdaterState::Installing:
            return state::UpdateStatus::installing(status.version);
        case UpdaterState::Failed:
            return state::UpdateStatus::failed(status.version, status.message);
    }
    // Reached only for a value outside the listed states; falls back to unknown.
    return state::UpdateStatus::unknown();
}

update::Status to_updater_status(const state::UpdateStatus& status) {
    switch (status.state()) {
        case CoreState::unknown:
            return update::Status::unknown();
        case CoreState::checking:
            return update::Status::checking();
        case CoreState::up_to_date:
            return update::Status::up_to_date(status.checked_at());
        case CoreState::available:
            return update::Status::available(status.version(), status.notes());
        case CoreState::installing:
            return update::Status::installing(status.version());
        case CoreState::failed:
            return update::Status::failed(status.version(), status.message());
    }
    return update::Status::unknown();
}

// ---- The application's sides of the updater's interfaces -----------------------------------

update::Status CoreStatusSink::current() {
    return to_updater_status(core_->update_status());
}

void CoreStatusSink::set(update::Status status) {
    core_->set_update_status(to_state_status(status), notifier_);
}

void PageProgressSink::update_progress(int percent) {
    // Without a sender, progress is dropped.
    if (!send_)
        return;
    try {
        send_(percent);
    } catch (...) {
        // The window may be closing; progress is a hint.
    }
}

// The lock function is obtained from the core once, at construction, so lock_before_exit only has
// to call it.
AppRestartHooks::AppRestartHooks(std::shared_ptr<state::Core> core,
                                 state::StateChangedNotifier notifier,
                                 std::function<void()> release_instance,
                                 std::function<void()> reclaim_instance)
    : lock_(state::lock_before_update_exit(std::move(core))),
      notifier_(std::move(notifier)),
      release_(std::move(release_instance)),
      reclaim_(std::move(reclaim_instance)) {}

void AppRestartHooks::lock_before_exit() {
    lock_();
}

void AppRestartHooks::release_before_exec() {
    if (release_)
        release_();
}

// The instance is reclaimed first, then the page is told; it then shows the lock screen.
void AppRestartHooks::resume_after_failed_exec() {
    if (reclaim_)
        reclaim_();
    // The state was locked for the restart: the page shows the lock screen.
    notifier_.notify();
}

// ---- The service ---------------------------------------------------------------------------

UpdateService::UpdateService(update::UpdaterConfig config, UpdateServiceParts parts)
    : core_(parts.core),
      workers_(std::move(parts.workers)),
      blocking_(std::move(parts.blocking)),
      install_folder_(config.layout.folder),
      status_(parts.core, parts.state_changed),
      progress_(std::move(parts.progress)),
      hooks_(parts.core, parts.state_changed, std::move(parts.release_instance),
             std::move(parts.reclaim_instance)),
      updater_(std::move(config), status_, progress_, hooks_) {}

std::shared_ptr<UpdateService> UpdateService::create(update::UpdaterConfig config,
                                                     UpdateServiceParts parts) {
    // new is used directly because the constructor is private and make_shared can't reach it.
    return std::shared_ptr<UpdateService>(new UpdateService(std::move(config), std::move(parts)));
}

std::expected<std::optional<std::string>, std::string> UpdateService::run_check(
    bool quiet) noexcept {
    // check may throw; catching everything keeps this noexcept function from ending the program.
    try {
        return updater_.check(quiet);
    } catch (...) {
        return std::unexpected(std::string(shell::kInternalErrorText));
    }
}

void UpdateService::check_for_update(CheckDone done) {
    // self keeps the service alive until the posted work has run.
    asio::post(blocking_, [self = shared_from_this(), done = std::move(done)] {
        done(self->run_check(false));
    });
}

void UpdateService::install_update(InstallDone done) {
    asio::post(blocking_, [self = shared_from_this(), done = std::move(done)] {
        std::expected<void, std::string> installed;
        try {
            {
                // Taking leftovers_ waits for a clean-up already running, and install_began_ makes
                // one that hasn't started skip itself.
                std::lock_guard wait(self->leftovers_);
                self->install_began_ = true;
            }
            // install returns only with a failure, so done is called only with a failure message.
            installed = self->updater_.install();
        } catch (...) {
            installed = std::unexpected(std::string(shell::kInternalErrorText));
        }
        done(std::move(installed));
    });
}

void UpdateService::start(CheckTimes times) {
    auto self = shared_from_this();
    if (!install_folder_.empty()) {
        asio::post(blocking_, [self] {
            std::lock_guard guard(self->leftovers_);
            if (self->install_began_)
                return;  // the install removed them itself
            try {
                update::remove_update_leftovers(self->install_folder_);
            } catch (...) {
                // Tried again at the next start and before the next install.
            }
        });
    }
    // Each background check runs quiet on the blocking pool and counts as answered whenever
    // run_check returned a value, which covers both a found update and up to date.
    start_background_checks({
        .executor = workers_,
        .now = [] { return state::activity_now(); },
        .enabled = [core = core_] { return core->inner()->settings.auto_update_check; },
        .check =
            [self](std::function<void(bool)> checked) {
                asio::post(self->blocking_, [self, checked = std::move(checked)] {
                    checked(self->run_check(true).has_value());
                });
            },
        .times = times,
    });
}

}  // namespace quillnest::update_service
