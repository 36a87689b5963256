// The strength estimator rates whatever is typed or pasted: any bytes, any length. Checks that
// it rates every input, and that the shortcuts for long texts give the result of the full
// search.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "strength/strength.h"
#include "strength/zxcvbn/zxcvbn.h"

namespace {

constexpr std::string_view kUserWords[] = {"quillnest", "quill nest", "password", "master"};
// The full search is slow on long texts; compare it on inputs up to this size.
constexpr std::size_t kCompareUpTo = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quillnest;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const StrengthRating rating = rate_password(text, kUserWords);
    if (!text.empty() && (!rating.score || *rating.score < 0 || *rating.score > 4))
        __builtin_trap();
    if (rating.hint.empty())
        __builtin_trap();

    const zxcvbn::Options in_2026{.reference_year = 2026};
    const zxcvbn::Estimate fast = zxcvbn::estimate(text, kUserWords, in_2026);
    if (size <= kCompareUpTo) {
        const zxcvbn::Estimate full =
            zxcvbn::estimate(text, kUserWords, {.reference_year = 2026, .shortcut = false});
        if (fast.score != full.score || fast.guesses != full.guesses ||
            !(fast.feedback == full.feedback)) {
            __builtin_trap();
        }
    }
    return 0;
}
