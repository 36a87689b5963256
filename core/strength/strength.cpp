#include "strength/strength.h"

#include <array>

#include "strength/zxcvbn/text.h"

namespace quillnest {
namespace {

constexpr std::array<std::string_view, 5> kLabels = {"Very weak", "Weak", "Fair", "Good", "Strong"};

}  // namespace

std::string strength_hint(const zxcvbn::Estimate& estimate) {
    if (estimate.score == 4)
        return "Write it down and keep it somewhere safe at home.";
    const auto& feedback = estimate.feedback;
    if (feedback.warning != zxcvbn::Warning::none)
        return std::string(text(feedback.warning));
    if (!feedback.suggestions.empty())
        return std::string(text(feedback.suggestions.front()));
    return "Add another word to make it stronger.";
}

StrengthRating rate_password(std::string_view password,
                             std::span<const std::string_view> user_words) {
    const std::size_t length = zxcvbn::count_scalar_values(password);
    if (length == 0) {
        return {std::nullopt, "",
                "Use at least " + std::to_string(kLeastPasswordLength) + " characters."};
    }
    if (length < kLeastPasswordLength) {
        return {0, "Too short",
                std::to_string(length) + " characters so far. At least " +
                    std::to_string(kLeastPasswordLength) + " are needed."};
    }
    // The page asks on every keystroke, and a pasted text may be long. The estimator rates any
    // length exactly and stays fast on long texts: one without a long repetition is known to
    // score 4 after a single linear pass (see the shortcut in zxcvbn/matching.cpp).
    const zxcvbn::Estimate estimate = zxcvbn::estimate(password, user_words);
    return {estimate.score, std::string(kLabels[estimate.score]), strength_hint(estimate)};
}

json::Json to_json(const StrengthRating& rating) {
    json::Json out = json::Json::object();
    if (rating.score) {
        out["score"] = *rating.score;
    } else {
        out["score"] = nullptr;
    }
    out["label"] = rating.label;
    out["hint"] = rating.hint;
    return out;
}

}  // namespace quillnest
