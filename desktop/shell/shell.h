#pragma once
// The desktop program's shell: a GtkApplication with one window whose WebKitGTK view shows the
// page compiled into the program.
//
// Start-up runs in this order. The inspector variables are removed from the environment (any
// WebKitGTK program would otherwise open a local inspector for whoever sets them), then GTK is
// started with gtk_init_check, so a missing display gives our own message. The application
// registers its id com.quillnest.desktop on the session bus and is given the program name only
// (arguments would make a second start fail with "This application can not open files."). A
// second start finds the first one there, asks it to bring its window to the front and ends
// with status 0. The primary then takes the instance lock (single_instance.h); a process that
// finds it held ends with status 0 as well. Only then does anything touch the data folder:
// `prepare` runs, the window and its view are built, and `setup` runs once on the main thread.
// When the window is closed the loop ends and `at_exit` runs (it locks the state).
//
// The view's page is served from memory under quillnest://app/ with the content security
// policy as a response header; navigation to anything else, new windows, dropped files,
// downloads, permission requests and file inputs are refused; web data is ephemeral; developer
// tools are off; a crashed web process is reloaded. Commands arrive through a script message
// handler with reply (command_bridge.h); events leave through PageEvents (page_events.h).
#include <functional>

#include "shell/command_bridge.h"
#include "shell/page_events.h"

namespace quillnest::shell {

struct ShellHooks {
    // Once this process is the one instance, before the window exists (data folder, state).
    std::function<void()> prepare;
    // Every call from the page; no_commands until the command layer is wired in.
    CommandHandler commands = no_commands;
    // Once, on the main thread, after the window and its view exist (background tasks).
    std::function<void(const PageEvents&)> setup;
    // Once, on the main thread, after the main loop has ended.
    std::function<void()> at_exit;
};

// Runs the program to its end and gives the exit status. The arguments are read only by the
// test program (its --automation switch, and --unique, which keeps a program under automation
// the one instance on its session bus as the product is); the product reads none.
int run_desktop(int argc, char** argv, ShellHooks hooks);

// For a restart into a new program image (an update installed), from any thread: gives up
// the application id on the session bus (answered before this returns, so the new image finds
// the id free and does not take itself for a second start) and the instance lock, so the new
// image becomes the one instance.
void release_instance_for_restart();
// The new image could not be started and this process goes on: asks for both again.
void reclaim_instance_after_failed_restart();

// Ends the process with `status` after flushing the standard streams, without running static
// destructors or joining threads: a task still running on a worker (a file dialog, a network
// transfer) must not meet objects being destroyed under it. The state is locked before this.
[[noreturn]] void leave(int status);

}  // namespace quillnest::shell
