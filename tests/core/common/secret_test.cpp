#include "common/secret.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "support/stack_scan.h"

namespace quillnest {
namespace {

TEST(SecretString, BehavesAsTextAndWipes) {
    SecretString short_text("pass");
    SecretString long_text(std::string(100, 'x'));
    EXPECT_EQ(short_text, "pass");
    EXPECT_EQ(long_text.size(), 100u);

    SecretString moved = std::move(long_text);
    EXPECT_EQ(moved.view(), std::string(100, 'x'));

    moved.wipe();
    EXPECT_TRUE(moved.empty());
    // The short-string buffer holds no trace of the old contents either.
    const char* buffer = moved.data();
    for (std::size_t i = 0; i < moved.capacity(); ++i) EXPECT_EQ(buffer[i], '\0');
}

TEST(SecretBytes, SecureWipeClearsBytes) {
    SecretBytes bytes = {1, 2, 3, 4};
    secure_wipe(bytes.data(), bytes.size());
    EXPECT_EQ(bytes, (SecretBytes{0, 0, 0, 0}));
    secure_wipe(nullptr, 0);  // harmless
}

// Large buffers are mapped on their own, aligned to 2 MiB pages; sizes on both sides of the
// threshold and of a page boundary, grown and shrunk, must behave as any other buffer.
TEST(SecretBytes, LargeBuffersHoldTheirBytes) {
    for (const std::size_t size : {std::size_t{1} << 20, (std::size_t{1} << 20) - 1,
                                   (std::size_t{2} << 20) + 1, std::size_t{5'000'000}}) {
        SecretBytes bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
        SecretBytes grown = bytes;
        grown.resize(size * 2, 0xAB);
        for (std::size_t i = 0; i < size; i += 4099) {
            ASSERT_EQ(grown[i], static_cast<std::uint8_t>(i * 7)) << size;
        }
        EXPECT_EQ(grown.back(), 0xAB);
        grown.resize(10);
        grown.shrink_to_fit();
        EXPECT_EQ(grown[9], static_cast<std::uint8_t>(63));
    }
    SecretString text;
    for (int i = 0; i < 300'000; ++i) text.append("password");
    EXPECT_EQ(text.size(), 2'400'000u);
    EXPECT_EQ(text.view().substr(2'399'992), "password");
    text.wipe();
    EXPECT_TRUE(text.empty());
}

// The VmFlags of the mapping that holds p, from /proc/self/smaps.
std::string mapping_flags(const void* p) {
    std::ifstream smaps("/proc/self/smaps");
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        std::uintptr_t start = 0, end = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> start >> dash >> end && dash == '-') {
            inside = start <= address && address < end;
        } else if (inside && line.starts_with("VmFlags:")) {
            return line;
        }
    }
    return "";
}

// A crash's core dump leaves out large secret buffers (whole files, decrypted workbooks).
TEST(SecretBytes, LargeBuffersStayOutOfCoreDumps) {
    SecretBytes large(std::size_t{3} << 20);
    const std::string flags = mapping_flags(large.data());
    ASSERT_FALSE(flags.empty());
    EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
}

// Eight different bytes: a copy is found only where one starts. Kept in static storage, so the
// only copies on a stack are those the deeper call writes.
constexpr unsigned char kMarker[8] = {0xC7, 0x1E, 0x5A, 0x93, 0x0D, 0xB4, 0x68, 0xF2};
const std::string_view kMarkerText(reinterpret_cast<const char*>(kMarker), sizeof kMarker);
// The top of the deeper call's area is left as it was: the frames of the calls after it
// (wipe_stack's own, with its padding and, under the sanitizer, the red zones around its area)
// take that space, and it holds nothing of the marker.
constexpr std::size_t kUnmarkedTop = 1024;
// The marker reaches this far below the span wipe_stack promises.
constexpr std::size_t kMarkedBeyond = 4096;

// A finished call that left the marker in every word from just below its frame to beyond the
// span. Not instrumented, so its area is on the real stack under the sanitizer too.
[[gnu::noinline, gnu::no_sanitize_address]] void leave_marker() {
    alignas(8) unsigned char area[kStackWipeBytes + kMarkedBeyond + kUnmarkedTop];
    volatile unsigned char* bytes = area;
    for (std::size_t i = 0; i < kStackWipeBytes + kMarkedBeyond; ++i)
        bytes[i] = kMarker[i % sizeof kMarker];
    // The area is read after the loop, so the stores are not dropped as dead.
    asm volatile("" : : "r"(area) : "memory");
}

void mark() {
    leave_marker();
}

void mark_then_wipe() {
    leave_marker();
    wipe_stack();
}

TEST(WipeStack, LeavesNothingOfAFinishedCallInTheWholeSpan) {
    {
        // Without the wipe the marker fills the span: else the check below would prove nothing.
        testing::StackAfterCalls marked(&mark);
        EXPECT_GE(marked.occurrences_below(kStackWipeBytes, kMarkerText),
                  (kStackWipeBytes - 2 * kUnmarkedTop) / sizeof kMarker);
    }
    testing::StackAfterCalls wiped(&mark_then_wipe);
    EXPECT_EQ(wiped.occurrences_below(kStackWipeBytes, kMarkerText), 0u);
}

}  // namespace
}  // namespace quillnest
