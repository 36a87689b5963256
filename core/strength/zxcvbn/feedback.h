#pragma once

#include <vector>

#include "strength/zxcvbn/matching.h"
#include "strength/zxcvbn/zxcvbn.h"

namespace quillnest::zxcvbn {

// zxcvbn's feedback: none for a score above 2, otherwise advice on the longest match of the
// cover, after the general advice to add a word.
Feedback feedback_for(int score, View password, const Matches& sequence);

}  // namespace quillnest::zxcvbn
