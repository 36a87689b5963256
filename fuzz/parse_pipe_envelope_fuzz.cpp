// The desktop program reads envelopes from its socket; every byte of them is outside input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/protocol.h"

using namespace quillnest::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view frame(reinterpret_cast<const char*>(data), size);
    static const AllowedExtensions allowed{
        {"abcdefghijklmnopabcdefghijklmnop", "ponmlkjihgfedcbaponmlkjihgfedcba"}, "a@b.c"};
    auto envelope = parse_pipe_envelope(frame, allowed);
    if (!envelope) {
        // A refusal never carries an id that did not pass the id rule.
        const auto& id = envelope.error().id;
        if (id && !is_valid_request_text(*id, kMaxRequestIdBytes))
            __builtin_trap();
        if (!quillnest::json::dump_compact(error_reply(envelope.error())))
            __builtin_trap();
        return 0;
    }
    if (!is_allowed_caller(envelope->caller, allowed))
        __builtin_trap();
    if (!is_valid_request_text(envelope->request.id, kMaxRequestIdBytes))
        __builtin_trap();
    return 0;
}
