#pragma once

// The updater in the running program: the update commands, the background checks and the
// application's side of the updater's three interfaces.
//
// `UpdateService` owns the one `update::Updater` of the process. The page's check_for_update and
// install_update reach it through `commands::UpdateCommands`; every check and install runs on the
// run time's blocking pool (a transfer may take minutes), and the background loop
// (background_checks.h) waits on the workers' timers between its checks.
//
// The updater reports through the state and the page only:
// - `CoreStatusSink`: the status is the state's (`Core::update_status`), changed through
//   `Core::set_update_status`, which sends "state-changed" when it really changes;
// - `PageProgressSink`: the download's percentage as "update-progress";
// - `AppRestartHooks`: before execv the state is locked (`lock_before_update_exit`) and the
//   application id on the session bus and the instance lock are handed over (the shell's
//   `release_instance_for_restart`); every descriptor is close-on-exec, so the new program
//   inherits no listener. If neither the new nor the old program could be started, this process
//   takes both back and tells the page, which shows the lock screen and the failed status.
//
// No GTK here: the shell's parts come in as functions.

#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <mutex>

#include "commands/update_bodies.h"
#include "state/core.h"
#include "state/notifier.h"
#include "state/update_status.h"
#include "update/updater.h"
#include "update_service/background_checks.h"

namespace quillnest::update_service {

// The two forms of one status: the updater's and the state's.
state::UpdateStatus to_state_status(const update::Status& status);
update::Status to_updater_status(const state::UpdateStatus& status);

class CoreStatusSink final : public update::StatusSink {
  public:
    CoreStatusSink(std::shared_ptr<state::Core> core, state::StateChangedNotifier notifier)
        : core_(std::move(core)), notifier_(std::move(notifier)) {}
    update::Status current() override;
    void set(update::Status status) override;

  private:
    std::shared_ptr<state::Core> core_;
    state::StateChangedNotifier notifier_;
};

class PageProgressSink final : public update::ProgressSink {
  public:
    explicit PageProgressSink(std::function<void(int)> send) : send_(std::move(send)) {}
    void update_progress(int percent) override;

  private:
    std::function<void(int)> send_;
};

class AppRestartHooks final : public update::RestartHooks {
  public:
    AppRestartHooks(std::shared_ptr<state::Core> core, state::StateChangedNotifier notifier,
                    std::function<void()> release_instance, std::function<void()> reclaim_instance);
    void lock_before_exit() override;
    void release_before_exec() override;
    void resume_after_failed_exec() override;

  private:
    std::function<void()> lock_;
    state::StateChangedNotifier notifier_;
    std::function<void()> release_;
    std::function<void()> reclaim_;
};

// What the service is given by the program.
struct UpdateServiceParts {
    std::shared_ptr<state::Core> core;
    asio::any_io_executor workers;   // the background loop's timers
    asio::any_io_executor blocking;  // checks and installs
    state::StateChangedNotifier state_changed;
    std::function<void(int)> progress;       // sends "update-progress"
    std::function<void()> release_instance;  // before execv: bus name and instance lock
    std::function<void()> reclaim_instance;  // the restart did not happen
};

class UpdateService final : public commands::UpdateCommands,
                            public std::enable_shared_from_this<UpdateService> {
  public:
    static std::shared_ptr<UpdateService> create(update::UpdaterConfig config,
                                                 UpdateServiceParts parts);

    void check_for_update(CheckDone done) override;
    void install_update(InstallDone done) override;

    // The start-up step: removes what an earlier install left beside the program's folder (the
    // old version after a restart, a staging folder cut short) on the blocking pool, and starts
    // the background checks, which read auto_update_check from the settings each time.
    void start(CheckTimes times = {});

    update::Updater& updater() { return updater_; }

  private:
    // create() only: the service is shared with its work on other threads.
    UpdateService(update::UpdaterConfig config, UpdateServiceParts parts);
    std::expected<std::optional<std::string>, std::string> run_check(bool quiet) noexcept;

    std::shared_ptr<state::Core> core_;
    asio::any_io_executor workers_;
    asio::any_io_executor blocking_;
    std::filesystem::path install_folder_;
    // The start-up clean-up and the first install: the clean-up must not remove the staging
    // folder of an install that began before it ran, so it is skipped once one has begun, and
    // an install waits for a clean-up under way.
    std::mutex leftovers_;
    bool install_began_ = false;
    CoreStatusSink status_;
    PageProgressSink progress_;
    AppRestartHooks hooks_;
    update::Updater updater_;
};

}  // namespace quillnest::update_service
