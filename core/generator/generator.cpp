/*
 * Turns options into passwords and passcodes by drawing indices from a RandomSource, which is the
 * kernel-backed singleton unless a caller passes its own. character_classes picks the alphabets
 * and their minimums, and password_length clamps the length against them. make_password then fills
 * the minimums, pads from the joined alphabets and shuffles the result. make_passcode draws a slot
 * for the number, then words from word_list, then a symbol. Every draw goes through random_index,
 * and the first failed draw ends generation with its error.
 */
#include "generator/generator.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "common/random.h"

namespace quillnest::generator {
namespace {

// Each class's alphabet with and without the look-alike characters, which are appended at the
// end when they are allowed.
constexpr std::string_view kCapitals = "ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr std::string_view kCapitalsAll = "ABCDEFGHJKLMNPQRSTUVWXYZIO";
constexpr std::string_view kSmall = "abcdefghijkmnpqrstuvwxyz";
constexpr std::string_view kSmallAll = "abcdefghijkmnpqrstuvwxyzlo";
constexpr std::string_view kDigits = "23456789";
constexpr std::string_view kDigitsAll = "2345678901";
constexpr std::string_view kSymbols = "!@#$%^&*?-_+=~";

// A passcode has at most 8 words of at most 5 letters, a number, a symbol and the spaces.
constexpr std::size_t kPasscodeCapacity = 64;

constexpr std::uint32_t kMaxDraw = 4294967295u;

// Reads four bytes from random_bytes as one native-order integer; any byte order gives a uniform
// value.
class SystemRandom final : public RandomSource {
  public:
    std::expected<std::uint32_t, IoError> next_u32() override {
        std::array<std::uint8_t, 4> bytes{};
        if (auto drawn = random_bytes(bytes); !drawn)
            return std::unexpected(drawn.error());
        std::uint32_t value;
        std::memcpy(&value, bytes.data(), sizeof value);
        return value;
    }
};

}  // namespace

std::string GeneratorError::text() const {
    return "Couldn't get random numbers from the system: " + cause.text();
}

RandomSource& system_random() {
    static SystemRandom source;
    return source;
}

std::vector<CharacterClass> character_classes(const PasswordOptions& options) {
    const bool all = !options.avoidAmbiguous;
    std::vector<CharacterClass> classes;
    if (options.uppercase)
        classes.push_back({all ? kCapitalsAll : kCapitals, 1});
    if (options.lowercase)
        classes.push_back({all ? kSmallAll : kSmall, 1});
    if (options.numbers) {
        // Caps the digit count at 9, so a minNumbers of 50 asks for 9 digits.
        auto minimum = std::min(options.minNumbers, kMaxClassMinimum);
        classes.push_back({all ? kDigitsAll : kDigits, static_cast<std::uint32_t>(minimum)});
    }
    if (options.symbols) {
        auto minimum = std::min(options.minSymbols, kMaxClassMinimum);
        classes.push_back({kSymbols, static_cast<std::uint32_t>(minimum)});
    }
    if (classes.empty())
        classes.push_back({all ? kSmallAll : kSmall, 1});
    return classes;
}

std::size_t password_length(const PasswordOptions& options) {
    std::size_t sum = 0;
    for (const auto& c : character_classes(options))
        sum += c.minimum;
    // With all four classes and minimums of 1 the sum is 4, so the floor is 5; the largest
    // possible sum, 1+1+9+9=20, stays under 128, so the bounds never cross.
    const std::size_t lower = std::max(sum, kMinPasswordLength);
    if (options.length < lower)
        return lower;
    if (options.length > kMaxPasswordLength)
        return kMaxPasswordLength;
    return static_cast<std::size_t>(options.length);
}

std::expected<std::uint32_t, GeneratorError> random_index(std::uint32_t n, RandomSource& random) {
    // Callers never pass 0; answering 0 keeps a slip from dividing by zero.
    if (n == 0)
        return 0u;
    // Keeps the largest multiple of n that fits, so each index gets the same count of accepted
    // draws: for n=26, 4294967295 mod 26 is 21, the limit is 4294967274, and the 4294967274
    // accepted draws give each index 165191049 of them.
    const std::uint32_t limit = kMaxDraw - kMaxDraw % n;
    while (true) {
        auto r = random.next_u32();
        if (!r)
            return std::unexpected(GeneratorError{r.error()});
        if (*r < limit)
            return *r % n;
    }
}

std::expected<SecretString, GeneratorError> make_password(const PasswordOptions& options,
                                                          RandomSource& random) {
    const auto classes = character_classes(options);
    // Fill characters come from the joined alphabets, so a class's share follows its size: with
    // all classes on and look-alikes left out, 24+24+8+14 gives 70 characters.
    std::string all;
    for (const auto& c : classes)
        all += c.alphabet;
    const std::size_t n = password_length(options);

    SecretString chars;
    chars.reserve(n);
    auto pick = [&](std::string_view alphabet) -> std::expected<void, GeneratorError> {
        auto index = random_index(static_cast<std::uint32_t>(alphabet.size()), random);
        if (!index)
            return std::unexpected(index.error());
        chars.push_back(alphabet[*index]);
        return {};
    };

    // Minimums come first so that each class is present; the shuffle below then spreads them over
    // the whole password.
    for (const auto& c : classes) {
        for (std::uint32_t k = 0; k < c.minimum; ++k) {
            if (auto picked = pick(c.alphabet); !picked)
                return std::unexpected(picked.error());
        }
    }
    while (chars.size() < n) {
        if (auto picked = pick(all); !picked)
            return std::unexpected(picked.error());
    }
    // This is Fisher-Yates from the end: position i swaps with a uniform j in [0, i]. Since n is
    // at least 5, the loop begins at i=4 or higher and stops after i=1.
    for (std::size_t i = n - 1; i >= 1; --i) {
        auto j = random_index(static_cast<std::uint32_t>(i + 1), random);
        if (!j)
            return std::unexpected(j.error());
        std::swap(chars[i], chars[*j]);
    }
    return chars;
}

std::expected<SecretString, GeneratorError> make_passcode(const PasscodeOptions& options,
                                                          RandomSource& random) {
    const auto w = static_cast<std::uint32_t>(std::clamp(options.words, kMinWords, kMaxWords));
    const auto& words = word_list();

    std::uint32_t position = 0;
    if (options.number) {
        // There are w+1 slots: position w puts the number after the last word, and position 0 puts
        // it before the first.
        auto drawn = random_index(w + 1, random);
        if (!drawn)
            return std::unexpected(drawn.error());
        position = *drawn;
    }

    SecretString text;
    text.reserve(kPasscodeCapacity);
    auto separate = [&] {
        if (!text.empty())
            text.push_back(' ');
    };
    for (std::uint32_t slot = 0; slot <= w; ++slot) {
        if (options.number && slot == position) {
            auto drawn = random_index(90, random);
            if (!drawn)
                return std::unexpected(drawn.error());
            // 90 choices plus 10 give 10 to 99, so the number always has two digits.
            const std::uint32_t number = 10 + *drawn;
            separate();
            text.push_back(static_cast<char>('0' + number / 10));
            text.push_back(static_cast<char>('0' + number % 10));
        }
        if (slot < w) {
            auto drawn = random_index(static_cast<std::uint32_t>(words.size()), random);
            if (!drawn)
                return std::unexpected(drawn.error());
            separate();
            text.append(words[*drawn]);
        }
    }
    // The symbol joins the last word or number with no space before it.
    if (options.symbol) {
        auto drawn = random_index(static_cast<std::uint32_t>(kPasscodeSymbols.size()), random);
        if (!drawn)
            return std::unexpected(drawn.error());
        text.push_back(kPasscodeSymbols[*drawn]);
    }
    return text;
}

}  // namespace quillnest::generator
