#pragma once

// Random passwords from up to four character classes, and passcodes of words from the built-in
// list. Every random draw goes through random_index, so the order of draws is fixed and a test
// can script them; in the program the draws come from the kernel's cryptographic source.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "common/os_error.h"
#include "common/secret.h"

namespace quillnest::generator {

enum class Kind { password, passcode };

// Options of a random password. The member names are the keys the page sends.
struct PasswordOptions {
    std::uint64_t length = 20;  // wanted length, before the clamp of password_length
    bool uppercase = true;
    bool lowercase = true;
    bool numbers = true;
    bool symbols = true;
    std::uint64_t minNumbers = 1;  // capped at kMaxClassMinimum
    std::uint64_t minSymbols = 1;  // capped at kMaxClassMinimum
    bool avoidAmbiguous = true;    // leave out I, O, l, o, 0 and 1
};

struct PasscodeOptions {
    std::uint64_t words = 3;  // clamped to [kMinWords, kMaxWords]
    bool number = true;       // add a two-digit number (10 to 99) as one more word
    bool symbol = true;       // end with one of kPasscodeSymbols
};

inline constexpr std::size_t kMinPasswordLength = 5;
inline constexpr std::size_t kMaxPasswordLength = 128;
inline constexpr std::uint64_t kMaxClassMinimum = 9;
inline constexpr std::uint64_t kMinWords = 3;
inline constexpr std::uint64_t kMaxWords = 8;
inline constexpr std::string_view kPasscodeSymbols = "~!@#$%^&*?";

// One enabled character class: its alphabet and the least number of its characters.
struct CharacterClass {
    std::string_view alphabet;
    std::uint32_t minimum;

    friend bool operator==(const CharacterClass&, const CharacterClass&) = default;
};

// The enabled classes in their fixed order: capitals, small letters, digits, symbols. With no
// class enabled, the small letters alone.
std::vector<CharacterClass> character_classes(const PasswordOptions& options);

// The number of characters make_password gives: `length` clamped to [max(sum of the class
// minimums, 5), 128].
std::size_t password_length(const PasswordOptions& options);

// ---- Randomness ----------------------------------------------------------------------------

// Where the 32-bit random values come from.
class RandomSource {
  public:
    virtual ~RandomSource() = default;
    virtual std::expected<std::uint32_t, IoError> next_u32() = 0;
};

// The kernel's cryptographic source (getrandom). It has no fallback: a failure reaches the
// caller as an error.
RandomSource& system_random();

// The random source failed; nothing was generated.
struct GeneratorError {
    IoError cause;

    std::string text() const;
    friend bool operator==(const GeneratorError&, const GeneratorError&) = default;
};

// A uniform value in [0, n) by rejection sampling: 32-bit draws at or above
// 4294967295 - (4294967295 mod n) are drawn again. n must be at least 1.
std::expected<std::uint32_t, GeneratorError> random_index(std::uint32_t n, RandomSource& random);

// ---- Passwords and passcodes ---------------------------------------------------------------

// Draws, in this order: each class's minimum, class by class; the fill from all alphabets;
// one draw per Fisher-Yates step from the end.
std::expected<SecretString, GeneratorError> make_password(const PasswordOptions& options,
                                                          RandomSource& random = system_random());

// Draws, in this order: the number's position (when the number is on); per slot the number and
// then the word; the symbol.
std::expected<SecretString, GeneratorError> make_passcode(const PasscodeOptions& options,
                                                          RandomSource& random = system_random());

// The built-in list's words without a hyphen, in line order (1,295 words). Parsed once, on
// first use, and shared for the life of the process.
const std::vector<std::string_view>& word_list();

// The built-in list as compiled in: 1,296 lines of four dice digits, a TAB, a word and a LF.
std::string_view word_list_text();

}  // namespace quillnest::generator
