// The page's command arguments arrive as JSON text: every reader sees every value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands/command_args.h"
#include "common/json.h"

using namespace quillnest;
using namespace quillnest::commands;

namespace {

// A refusal from any reader must say why: an accepted value or a refusal with a reason passes, and
// a refusal with an empty reason traps, which the fuzzer reports as a crash.
template <class Result>
void check(const Result& result) {
    if (!result && result.error().reason().empty())
        __builtin_trap();
}

// Every reader gets the same value whatever its JSON type.
void read_all(const json::Json& value) {
    check(text_arg(value));
    check(bool_arg(value));
    check(u32_arg(value));
    check(u64_arg(value));
    check(kind_arg(value));
    check(entry_input_arg(value));
    check(password_options_arg(value));
    check(passcode_options_arg(value));
    check(sheet_mapping_arg(value));
    check(column_mappings_arg(value));
    check(list_arg(value, u64_arg));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value)
        return 0;
    read_all(*value);
    // Members of an object are read too, one level down.
    if (value->is_object()) {
        for (const auto& member : value->items())
            read_all(member.value());
    }
    return 0;
}
