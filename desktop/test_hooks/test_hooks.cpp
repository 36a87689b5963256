#include "test_hooks/test_hooks.h"

#include <asio/post.hpp>

#include <cstdlib>
#include <fstream>
#include <utility>

#include "common/json.h"
#include "state/idle_lock.h"
#include "state/state_view.h"

namespace quillnest::test_hooks {

bool dispatch(const commands::CommandContext& context, const state::StateChangedNotifier& notifier,
              asio::any_io_executor workers, std::string_view name, std::string_view args_json,
              shell::CommandResponder& respond) {
    if (name != "test_idle_tick")
        return false;
    std::int64_t ahead = 0;
    auto args = json::parse(args_json);
    if (args && args->is_object() && args->contains("ahead")) {
        if (auto value = json::read_uint(args->at("ahead"), 1'000'000))
            ahead = static_cast<std::int64_t>(*value);
    }
    asio::post(workers, [core = context.core, notifier, ahead, respond = std::move(respond)] {
        bool locked = state::check_idle_lock(*core, notifier, state::activity_now() + ahead);
        respond({true, locked ? "true" : "false"});
    });
    return true;
}

void report_exit(const commands::CommandContext& context) {
    const char* path = std::getenv("QUILLNEST_TEST_EXIT_REPORT");
    if (path == nullptr || context.core == nullptr)
        return;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << state::state_view_to_json(context.core->state_view()) << '\n';
}

}  // namespace quillnest::test_hooks
