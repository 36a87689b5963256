// What the page's process posts reaches the sealed channel: its hello's public key, and each
// call's name, number and sealed arguments. A fixed page key (the curve's base point, a valid
// public key) gives a channel to open calls with; the input is also tried as a hello.
//
// Input: the name, a line feed, the number as decimal digits, a line feed, the sealed text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/page_channel.h"

using namespace quillnest::shell;

namespace {

// The uncompressed base point of P-256, Base64.
constexpr std::string_view kBasePoint =
    "BGsX0fLhLEJH+Lzm5WOkQPJ3A32BLeszoPShOUXYmMKWT+NC4v4af5uO5+tKfA+eFivOM1drMV7Oy7ZAaDe/UfU=";

std::string_view next_line(std::string_view& rest) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    (void)PageChannel::agree(input);

    auto agreed = PageChannel::agree(kBasePoint);
    if (!agreed)
        __builtin_trap();  // the base point is a public key
    std::string_view rest = input;
    const std::string_view name = next_line(rest);
    std::uint64_t number = 0;
    for (char c : next_line(rest)) {
        if (c < '0' || c > '9' || number > kMaxCallNumber)
            break;
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Under a key only the program knows, nothing may open; the refusal says so.
    auto opened = agreed->channel->open_call(name, number, rest);
    if (opened || opened.error() != ChannelRefusal::not_opened)
        __builtin_trap();
    auto answer = agreed->channel->seal_answer(name, number, true, rest);
    if (!answer)
        __builtin_trap();
    agreed->channel->close();
    if (agreed->channel->open_call(name, number + 1, rest).error() != ChannelRefusal::not_sealed)
        __builtin_trap();
    return 0;
}
