// quillnest-desktop: the shell with the program's state and commands.
//
// Until the state and the command layer are wired in, the page's calls all answer
// "Command <name> not found".
#include <algorithm>
#include <optional>
#include <thread>

#include "paths/data_paths.h"
#include "paths/file_write.h"
#include "runtime/runtime.h"
#include "shell/shell.h"

namespace {

// The run time outlives every task: the program ends with shell::leave, which runs no
// destructor, so no worker ever meets a destroyed object.
std::optional<quillnest::runtime::Runtime> run_time;

}  // namespace

int main(int argc, char** argv) {
    using namespace quillnest;
    shell::ShellHooks hooks;
    hooks.prepare = [] {
        // A folder that cannot be made is not an error here: the reads and writes in it
        // report their own.
        (void)create_folders(data_dir());
        unsigned cores = std::max(2u, std::thread::hardware_concurrency());
        run_time.emplace(cores, 4);
    };
    hooks.commands = shell::no_commands;
    shell::leave(shell::run_desktop(argc, argv, std::move(hooks)));
}
