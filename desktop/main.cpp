// quillnest-desktop: the shell with the program's state and commands.
//
// prepare: the run time, then the data folder, the one Core (settings.json and the vault in the
// data folder, Argon2id costs 65536 KiB, 3 passes, 4 lanes for new vaults) and the command
// context (commands/program_start.h), given the GTK file dialogs, the GIO opener and the GTK
// clipboard. commands: dispatch_command over that context. setup: the page restarted at every
// lock, the "state-changed" notifier on the page's events and the idle-lock ticker on the
// workers; the browser bridge (the integration refreshed while filling is on, the socket server
// for the native host beside the program); the updater's commands and background checks.
// at_exit: the socket server stops, the context is closed and the state locked, so a task that
// finishes afterwards cannot leave a vault open. The test program adds its hooks
// (test_hooks/test_hooks.h).
#include <signal.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>

#include "browser_bridge/browser_bridge.h"
#include "commands/dispatch.h"
#include "commands/program_start.h"
#include "paths/data_paths.h"
#include "platform/gio_opener.h"
#include "platform/gtk_clipboard.h"
#include "platform/gtk_file_dialogs.h"
#include "platform/process_hardening.h"
#include "runtime/runtime.h"
#include "shell/shell.h"
#include "state/core.h"
#include "state/idle_lock.h"
#include "state/notifier.h"
#include "update/installer.h"
#include "update/product.h"
#include "update_service/update_service.h"
#ifdef QUILLNEST_TEST_PROGRAM
#include "update_service/test_program_config.h"
#endif
#ifdef QUILLNEST_TEST_HOOKS
#include "test_hooks/test_hooks.h"
#endif

namespace {

using namespace quillnest;

// These live until the process ends: the program ends with shell::leave, which runs no
// destructor, so no worker ever meets a destroyed object.
std::optional<runtime::Runtime> run_time;
std::shared_ptr<commands::CommandContext> command_context;
// Sends "state-changed"; set once the window exists.
state::StateChangedNotifier state_changed;
// The socket server the native host talks to; stopped at exit, before anything it runs on.
std::optional<ipc_server::PipeServer> browser_server;

// The extensions the browser bridge serves. The test program also serves the test extension,
// which its end-to-end tests drive in a real browser.
browser_integration::IntegrationEnvironment browser_environment() {
    auto env = browser_integration::IntegrationEnvironment::of_this_process();
#ifdef QUILLNEST_TEST_EXTENSION_ID
    env.allowed.chromium_ids.emplace_back(QUILLNEST_TEST_EXTENSION_ID);
#endif
    return env;
}

// The arguments after the program's name: a restart into an update keeps them.
std::vector<std::string> restart_arguments;

// The product's update server, or in the test program the one its test names.
update::UpdaterConfig updater_config() {
#ifdef QUILLNEST_TEST_PROGRAM
    update::UpdaterConfig config = update_service::test_program_updater_config();
#else
    update::UpdaterConfig config = update::product_updater_config();
#endif
    config.exec = [](const std::filesystem::path& program) {
        return update::exec_program_with(program, restart_arguments);
    };
    return config;
}

bool dispatch(std::string_view name, std::string_view args_json, shell::CommandResponder respond) {
    // The page calls only once the window exists, which is after prepare.
    if (!command_context)
        return false;
#ifdef QUILLNEST_TEST_HOOKS
    if (test_hooks::dispatch(*command_context, state_changed, run_time->workers().get_executor(),
                             name, args_json, respond))
        return true;
#endif
    return commands::dispatch_command(command_context, name, args_json, std::move(respond));
}

}  // namespace

int main(int argc, char** argv) {
    // Before any secret exists: no core file may ever hold the master password or a decrypted
    // vault, and other processes of the user may not read our memory through /proc.
    (void)platform::harden_process_against_core_dumps(platform::Dumpable::Off);
    // A peer that leaves before it is written to (a browser's client of the bridge, a closed
    // pipe) must fail that write, not end the program. GTK ignores SIGPIPE too once it starts;
    // the program does not depend on that. What it starts gets the default back
    // (start_detached, exec_program_with).
    ::signal(SIGPIPE, SIG_IGN);
    update::reap_children_of_earlier_image();
    restart_arguments.assign(argv + std::min(argc, 1), argv + argc);
    shell::ShellHooks hooks;
    hooks.prepare = [] {
        unsigned cores = std::max(2u, std::thread::hardware_concurrency());
        run_time.emplace(cores, 4);
        // The data folder and the state; an unencrypted linked workbook is read there, once.
        auto context = commands::start_program_state(commands::program_files(),
                                                     run_time->workers().get_executor());
        context->app.dialogs = std::make_shared<platform::GtkFileDialogs>();
        context->app.opener = std::make_shared<platform::GioOpener>();
        context->app.clipboard = std::make_shared<platform::GtkClipboardWriter>();
        context->app.browser = std::make_shared<const browser_integration::IntegrationEnvironment>(
            browser_environment());
#ifdef QUILLNEST_TEST_HOOKS
        test_hooks::install(*context);
#endif
        command_context = std::move(context);
    };
    hooks.commands = dispatch;
    hooks.setup = [](const shell::PageEvents& events) {
        // First, before anything else can lock: at every lock the page's process ends and the
        // page loads afresh, so nothing it was given or typed survives the lock.
        command_context->core->set_lock_listener([events] { events.lock_page(); });
        state_changed = state::StateChangedNotifier([events] { events.state_changed(); });
        browser_server = browser_bridge::start_browser_bridge(
            *run_time, {command_context->core, command_context->app.clipboard, state_changed,
                        *command_context->app.browser, socket_path()});
        state::start_idle_lock_ticker(command_context->core, state_changed,
                                      run_time->workers().get_executor());
        // The updater: its commands, the background checks and the removal of an earlier
        // install's leftovers. Set before the page can call: its first load is still to come.
        auto updates = update_service::UpdateService::create(
            updater_config(),
            {.core = command_context->core,
             .workers = run_time->workers().get_executor(),
             .blocking = run_time->blocking().get_executor(),
             .state_changed = state_changed,
             .progress = [events](int percent) { events.update_progress(percent); },
             .release_instance = shell::release_instance_for_restart,
             .reclaim_instance = shell::reclaim_instance_after_failed_restart});
        command_context->app.updates = updates;
        updates->start();
    };
    hooks.at_exit = [] {
        if (browser_server)
            browser_server->stop();
        if (command_context) {
            commands::close_commands(*command_context);
#ifdef QUILLNEST_TEST_HOOKS
            test_hooks::report_exit(*command_context);
#endif
        }
    };
    shell::leave(shell::run_desktop(argc, argv, std::move(hooks)));
}
