#pragma once

// The strength rating shown under a new master password while it is typed: a score, its label
// and one line of advice. Advice only: the least length of a master password is enforced by the
// vault store.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "strength/zxcvbn/zxcvbn.h"
#include "common/json.h"

namespace quillnest {

struct StrengthRating {
    std::optional<int> score;  // 0 to 4; empty for an empty password
    std::string label;         // the score's word, "Too short", or empty
    std::string hint;          // one sentence of advice

    friend bool operator==(const StrengthRating&, const StrengthRating&) = default;
};

// Passwords shorter than this, in Unicode scalar values, are not rated.
inline constexpr std::size_t kLeastPasswordLength = 10;

// Rates a UTF-8 password with the zxcvbn estimator, which ranks the user's own words in the
// order given. It cannot fail.
StrengthRating rate_password(std::string_view password,
                             std::span<const std::string_view> user_words);

// The hint for an estimate: the write-it-down advice for a score of 4 whatever the feedback,
// else the warning, else the first suggestion, else the advice to add a word.
std::string strength_hint(const zxcvbn::Estimate& estimate);

// {"score": number or null, "label": text, "hint": text}, in this order.
json::Json to_json(const StrengthRating& rating);

}  // namespace quillnest
