/*
 * Test-only commands and hooks. install gives the core a file_inspected hook that sends every
 * inspection through one process-wide gate, where an inspection of a held file name blocks on a
 * condition variable until a later hold set leaves that name out. dispatch answers
 * test_inspection_gate by replacing the held set and reporting counts. It wraps inspect_file
 * responders so the gate counts each answer, and it runs test_idle_tick on the workers with the
 * activity time moved ahead. report_exit writes the state view to the file named by the
 * environment. The gate holds nothing until install has set the hook, since the hook is set only
 * there.
 */
#include "test_hooks/test_hooks.h"

#include <asio/post.hpp>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "common/json.h"
#include "state/idle_lock.h"
#include "state/state_view.h"

namespace quillnest::test_hooks {

namespace {

// Where held inspections wait (on their workers; no state lock is held there).
class InspectionGate {
  public:
    // Blocks the calling worker while the file's name is in the held set. The wait predicate is
    // rechecked after every notify, so a new hold set that still contains the name keeps it
    // waiting. Only the file name is compared, so files with the same name in different folders
    // are held together.
    void pass(const std::filesystem::path& path) {
        const std::string name = path.filename().string();
        std::unique_lock lock(mutex_);
        if (!held_.contains(name))
            return;
        ++waiting_;
        changed_.wait(lock, [&] { return !held_.contains(name); });
        --waiting_;
    }

    // Replaces the whole held set rather than adding to it, so an empty set releases every waiter.
    // The notify comes after the lock is released, so woken waiters need not block on the mutex
    // again.
    void hold(std::set<std::string> names) {
        {
            std::lock_guard lock(mutex_);
            held_ = std::move(names);
        }
        changed_.notify_all();
    }

    void answered() {
        std::lock_guard lock(mutex_);
        ++answered_;
    }

    // For example, two blocked inspections and five answers give {"waiting":2,"answered":5}.
    std::string report() {
        std::lock_guard lock(mutex_);
        return "{\"waiting\":" + std::to_string(waiting_) +
               ",\"answered\":" + std::to_string(answered_) + "}";
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> held_;
    std::uint64_t waiting_ = 0;
    std::uint64_t answered_ = 0;
};

// Never destroyed: a worker may still wait in it when the program ends.
InspectionGate& gate() {
    static auto* const the_gate = new InspectionGate;
    return *the_gate;
}

// test_inspection_gate: the names to hold, when "hold" is an array of strings; anything else
// keeps them.
void answer_gate(std::string_view args_json, shell::CommandResponder& respond) {
    auto args = json::parse(args_json);
    if (args && args->is_object() && args->contains("hold") && args->at("hold").is_array()) {
        std::set<std::string> names;
        for (const json::Json& name : args->at("hold")) {
            // Entries that are not strings are skipped rather than rejected, and duplicate names
            // collapse in the set.
            if (auto text = json::read_string(name))
                names.emplace(*text);
        }
        gate().hold(std::move(names));
    }
    // Always answers success with the current counts, even when the arguments did not parse.
    respond({true, SecretString(gate().report())});
}

}  // namespace

void install(const commands::CommandContext& context) {
    state::CoreHooks hooks;
    hooks.file_inspected = [](const std::filesystem::path& path) { gate().pass(path); };
    context.core->set_hooks(std::move(hooks));
}

bool dispatch(const commands::CommandContext& context, const state::StateChangedNotifier& notifier,
              asio::any_io_executor workers, std::string_view name, std::string_view args_json,
              shell::CommandResponder& respond) {
    if (name == "inspect_file") {
        // The count rises only after the real answer has been sent. Returning false leaves
        // inspect_file to its usual handling, now with the wrapped responder.
        respond = [inner = std::move(respond)](shell::CommandAnswer answer) {
            inner(std::move(answer));
            gate().answered();
        };
        return false;
    }
    if (name == "test_inspection_gate") {
        answer_gate(args_json, respond);
        return true;
    }
    if (name != "test_idle_tick")
        return false;
    // Stays 0 when "ahead" is absent or when read_uint rejects the value against its bound of
    // 1'000'000.
    std::int64_t ahead = 0;
    auto args = json::parse(args_json);
    if (args && args->is_object() && args->contains("ahead")) {
        if (auto value = json::read_uint(args->at("ahead"), 1'000'000))
            ahead = static_cast<std::int64_t>(*value);
    }
    // Runs on the workers as the real ticker does, with the clock moved forward. For example, an
    // ahead of 300 checks the lock as if 300 more seconds had passed since the last activity.
    asio::post(workers, [core = context.core, notifier, ahead, respond = std::move(respond)] {
        bool locked = state::check_idle_lock(*core, notifier, state::activity_now() + ahead);
        respond({true, locked ? "true" : "false"});
    });
    return true;
}

void report_exit(const commands::CommandContext& context) {
    const char* path = std::getenv("QUILLNEST_TEST_EXIT_REPORT");
    // Writes no report without the variable or without a core.
    if (path == nullptr || context.core == nullptr)
        return;
    // trunc overwrites any report left by an earlier run.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << state::state_view_to_json(context.core->state_view()) << '\n';
}

}  // namespace quillnest::test_hooks
