// Our estimator against the reference, zxcvbn 4.4.2 under node (tests/node, make deps-test), on
// the corpus in tests/data/strength (made by strength_corpus.js), with the user words the
// password_strength command passes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "strength/zxcvbn/zxcvbn.h"
#include "common/json.h"

namespace quillnest::zxcvbn {
namespace {

// The order matters: each user word is ranked by its place in this list, so it must match the
// order the reference script receives.
constexpr std::string_view kUserWords[] = {"quillnest", "quill nest", "password", "master"};

// Reads the whole file as bytes; if the file cannot be opened, the result is an empty string
// rather than an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs a shell command and collects its standard output in 64 KiB chunks until fread returns 0. If
// popen fails, the result is empty. The exit status from pclose is discarded, so a failed command
// shows only through what it printed.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

// The reference's texts lack our final full stop (its "Add another word or two. Uncommon words
// are better." already has one).
std::string without_full_stop(std::string_view text) {
    // Drops at most one trailing '.', so a text with one full stop and a text without one compare
    // equal; an empty text stays empty.
    if (text.ends_with('.'))
        text.remove_suffix(1);
    return std::string(text);
}

// Runs the reference once over the whole corpus and compares each password on score, warning,
// suggestions and guesses. Only score and warning have thresholds; the other two are counted and
// printed.
TEST(ZxcvbnReference, AgreesOnTheCorpus) {
    const std::string corpus_path = QUILLNEST_TEST_DATA "/strength/corpus.json";
    auto corpus = json::parse(read_file(corpus_path));
    ASSERT_TRUE(corpus && corpus->is_array()) << corpus_path;

    std::string command = "node " QUILLNEST_SOURCE_DIR
                          "/tests/core/strength/zxcvbn_reference.js '" +
                          corpus_path + "'";
    for (std::string_view word : kUserWords)
        command += " '" + std::string(word) + "'";
    // Element k of the reference output belongs to corpus element k, so the sizes must match
    // before indexing.
    auto reference = json::parse(run(command));
    ASSERT_TRUE(reference && reference->is_array() && reference->size() == corpus->size())
        << "the reference did not run: " << command << " (make deps-test installs it)";

    std::size_t same_score = 0, same_warning = 0, same_suggestions = 0, same_guesses = 0;
    std::ostringstream disagreements;
    for (std::size_t k = 0; k < corpus->size(); ++k) {
        const std::string password((*corpus)[k].get_ref<const ZeroingString&>());
        const json::Json& theirs = (*reference)[k];
        const Estimate ours = estimate(password, kUserWords);

        const bool score = ours.score == theirs["score"].get<int>();
        const bool warning = without_full_stop(text(ours.feedback.warning)) ==
                             without_full_stop(theirs["warning"].get_ref<const ZeroingString&>());
        std::vector<std::string> our_suggestions, their_suggestions;
        for (Suggestion s : ours.feedback.suggestions)
            our_suggestions.push_back(without_full_stop(text(s)));
        for (const auto& s : theirs["suggestions"])
            their_suggestions.push_back(without_full_stop(s.get_ref<const ZeroingString&>()));
        const double their_guesses = theirs["guesses"].get<double>();
        // When our estimate keeps no guesses, it counts as agreeing only when the reference's
        // guesses reach 1e10 + 5.
        const bool guesses =
            ours.guesses ? *ours.guesses == their_guesses : their_guesses >= 1e10 + 5;

        // Each bool adds 0 or 1.
        same_score += score;
        same_warning += warning;
        same_suggestions += our_suggestions == their_suggestions;
        same_guesses += guesses;
        // A disagreement line shows only scores and warnings, so a mismatch in suggestions or
        // guesses alone prints fields that look equal.
        if (!score || !warning || our_suggestions != their_suggestions || !guesses) {
            disagreements << "  \"" << password << "\": ours " << ours.score << " \""
                          << text(ours.feedback.warning) << "\", reference "
                          << theirs["score"].get<int>() << " \""
                          << theirs["warning"].get_ref<const ZeroingString&>() << "\"\n";
        }
    }
    // Converted to double so the ratios below are fractions, not integer quotients.
    const double n = static_cast<double>(corpus->size());
    std::cout << corpus->size() << " passwords: same score " << same_score << ", same warning "
              << same_warning << ", same suggestions " << same_suggestions << ", same guesses "
              << same_guesses << "\n"
              << disagreements.str();
    // With 300 passwords, 0.99 allows at most 3 score disagreements and 0.97 allows at most 9
    // warning disagreements.
    EXPECT_GE(corpus->size(), 300u);
    EXPECT_GE(same_score / n, 0.99) << disagreements.str();
    EXPECT_GE(same_warning / n, 0.97) << disagreements.str();
}

// stderr is merged into the output, so a tool error appears in the failure message.
TEST(ZxcvbnReference, DataIsThePackages) {
    const std::string out = run("node " QUILLNEST_SOURCE_DIR "/tools/zxcvbn-data.js --check 2>&1");
    EXPECT_NE(out.find("matches zxcvbn 4.4.2"), std::string::npos) << out;
}

}  // namespace
}  // namespace quillnest::zxcvbn
