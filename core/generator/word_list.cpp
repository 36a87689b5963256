#include "generator/generator.h"

namespace quillnest::generator {

// Compiled in from word_list.txt by the build (see core/CMakeLists.txt).
extern const std::string_view kWordListText;

namespace {

constexpr std::string_view kBlanks = " \t\n\v\f\r";

std::vector<std::string_view> parse_word_list(std::string_view text) {
    std::vector<std::string_view> words;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);

        const auto tab = line.find('\t');
        if (tab == std::string_view::npos)
            continue;
        std::string_view word = line.substr(tab + 1);
        word = word.substr(0, word.find('\t'));
        const auto first = word.find_first_not_of(kBlanks);
        word = first == std::string_view::npos
                   ? std::string_view{}
                   : word.substr(first, word.find_last_not_of(kBlanks) - first + 1);
        // Hyphenated words (yo-yo) would read as two words when typed.
        if (word.find('-') != std::string_view::npos)
            continue;
        words.push_back(word);
    }
    return words;
}

}  // namespace

std::string_view word_list_text() {
    return kWordListText;
}

const std::vector<std::string_view>& word_list() {
    // A function-local static is built once, also when two threads ask at the same time.
    static const std::vector<std::string_view> words = parse_word_list(kWordListText);
    return words;
}

}  // namespace quillnest::generator
