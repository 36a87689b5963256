#include "vault/payload_reader.h"

#include <sys/mman.h>

#include <algorithm>
#include <iterator>
#include <thread>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <system_error>
#include <vector>

#include "common/utf8.h"

namespace quillnest {
namespace {

// The members of VaultEntry in their declared order (the order of the array form).
enum EntryField : std::size_t {
    kId,
    kTitle,
    kWebsites,
    kUsername,
    kPassword,
    kNotes,
    kCreated,
    kModified,
    kEntryFieldCount,
};
constexpr std::array<std::string_view, kEntryFieldCount> kEntryKeys{
    "id", "title", "websites", "username", "password", "notes", "created", "modified"};
constexpr unsigned kRequiredEntryFields =
    1u << kId | 1u << kTitle | 1u << kCreated | 1u << kModified;

enum DataField : std::size_t { kEntries, kSaved, kDataFieldCount };
constexpr std::array<std::string_view, kDataFieldCount> kDataKeys{"entries", "saved"};

bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits at p as a UTF-16 code unit; -1 when they are not four hex digits.
long hex_unit(const char* p) {
    long unit = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hex_digit(p[i]);
        if (digit < 0) return -1;
        unit = unit << 4 | digit;
    }
    return unit;
}

typedef signed char Bytes16 __attribute__((vector_size(16)));

// The first byte at or after p that a string cannot simply take: a quote, a backslash, a
// control character or a byte beyond ASCII (a UTF-8 sequence to check). Sixteen bytes at a
// time while that many remain; as signed bytes, those beyond ASCII are below 0x20 too.
const char* skip_plain(const char* p, const char* end) {
    while (end - p >= 16) {
        Bytes16 x;
        std::memcpy(&x, p, sizeof x);
        const Bytes16 special = (x < ' ') | (x == '"') | (x == '\\');
        const Bytes16 none{};
        if (std::memcmp(&special, &none, sizeof special) != 0) break;
        p += 16;
    }
    for (; p != end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    }
    return p;
}

// Entries read before the room for the rest is guessed.
constexpr std::size_t kSampleEntries = 64;
// A list of entries is read in parts of at least this many bytes, on at most this many
// threads.
constexpr std::size_t kMinPartBytes = 256 * 1024;
constexpr std::size_t kMaxReadingThreads = 4;

// Advises the whole 2 MiB pages inside the block onto huge pages. Only a hint: memory stays
// as it was where the kernel declines.
void advise_huge_pages(void* block, std::size_t bytes) {
    constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (start + kHugePage - 1) / kHugePage * kHugePage;
    const std::uintptr_t last = (start + bytes) / kHugePage * kHugePage;
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

class PayloadReader {
public:
    explicit PayloadReader(std::string_view text)
        : at_(text.data()), end_(text.data() + text.size()) {}
    // A reader of the same text from another place, with its own scratch text.
    PayloadReader(const PayloadReader& other, const char* at) : at_(at), end_(other.end_) {}

    bool read(VaultData& data) {
        if (!data_value(data)) return false;
        skip_blanks();
        return at_ == end_;
    }

private:
    void skip_blanks() {
        while (at_ != end_ && is_blank(*at_)) ++at_;
    }

    // Skips blanks; takes c when it comes next.
    bool take(char c) {
        skip_blanks();
        if (at_ == end_ || *at_ != c) return false;
        ++at_;
        return true;
    }

    // A string. Its text is a view into the payload, or into escaped_ when it has escapes: in
    // either case valid until the next string is read.
    bool string(std::string_view& text) {
        if (!take('"')) return false;
        const char* run = at_;  // the part not yet copied to escaped_
        bool escaped = false;
        const char* p = at_;
        while (true) {
            p = skip_plain(p, end_);
            if (p == end_) return false;
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"') {
                if (escaped) {
                    escaped_.append(run, p);
                    text = escaped_.view();
                } else {
                    text = std::string_view(run, static_cast<std::size_t>(p - run));
                }
                at_ = p + 1;
                return true;
            }
            if (c >= 0x80) {
                const auto sequence = utf8::next(std::span(
                    reinterpret_cast<const std::uint8_t*>(p), static_cast<std::size_t>(end_ - p)));
                if (!sequence.valid) return false;
                p += sequence.length;
            } else if (c == '\\') {
                if (!escaped) {
                    escaped_.clear();
                    escaped = true;
                }
                escaped_.append(run, p);
                if (!escape(p)) return false;
                run = p;
            } else {
                return false;  // a control character must be escaped
            }
        }
    }

    // Decodes the escape at p (a backslash) onto escaped_ and moves p past it. A UTF-16
    // surrogate must come in a pair, high then low.
    bool escape(const char*& p) {
        if (end_ - p < 2) return false;
        char plain;
        switch (p[1]) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': return unicode_escape(p);
            default: return false;
        }
        escaped_.push_back(plain);
        p += 2;
        return true;
    }

    bool unicode_escape(const char*& p) {
        if (end_ - p < 6) return false;
        const long unit = hex_unit(p + 2);
        if (unit < 0) return false;
        p += 6;
        char32_t scalar = static_cast<char32_t>(unit);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (end_ - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
            const long low = hex_unit(p + 2);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            scalar = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                     (static_cast<char32_t>(low) - 0xDC00);
            p += 6;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
        utf8::append(escaped_, scalar);
        return true;
    }

    // A key that is one of names, and the colon after it; its index in index.
    template <std::size_t N>
    bool key(const std::array<std::string_view, N>& names, std::size_t& index) {
        std::string_view text;
        if (!string(text)) return false;
        for (index = 0; index < N; ++index) {
            if (names[index] == text) return take(':');
        }
        return false;
    }

    // A new text rather than an assignment: that would round the buffer up to twice the
    // short-text room, and a vault of many entries would take a third more memory.
    bool text_value(SecretString& out) {
        std::string_view text;
        if (!string(text)) return false;
        out = SecretString(text);
        return true;
    }

    bool websites(std::vector<SecretString>& out) {
        if (!take('[')) return false;
        if (take(']')) return true;
        do {
            std::string_view text;
            if (!string(text)) return false;
            out.emplace_back(text);
        } while (take(','));
        return take(']');
    }

    bool entry_field(VaultEntry& entry, std::size_t field) {
        switch (field) {
            case kId: return text_value(entry.id);
            case kTitle: return text_value(entry.title);
            case kWebsites: return websites(entry.websites);
            case kUsername: return text_value(entry.username);
            case kPassword: return text_value(entry.password);
            case kNotes: return text_value(entry.notes);
            case kCreated: return text_value(entry.created);
            case kModified: return text_value(entry.modified);
        }
        return false;
    }

    bool entry(VaultEntry& entry) {
        if (take('[')) {
            // Every value up to the last required one (modified, the last field) is present.
            for (std::size_t field = 0; field < kEntryFieldCount; ++field) {
                if (field > 0 && !take(',')) return false;
                if (!entry_field(entry, field)) return false;
            }
            return take(']');
        }
        if (!take('{') || take('}')) return false;
        unsigned seen = 0;
        do {
            std::size_t field;
            if (!key(kEntryKeys, field) || (seen & 1u << field) != 0) return false;
            seen |= 1u << field;
            if (!entry_field(entry, field)) return false;
        } while (take(','));
        return take('}') && (seen & kRequiredEntryFields) == kRequiredEntryFields;
    }

    bool entries(std::vector<VaultEntry>& out) {
        if (!take('[')) return false;
        if (take(']')) return true;
        skip_blanks();
        if (entries_in_parts(out)) return true;
        return entries_until(out, nullptr) == Stop::ArrayEnd;
    }

    enum class Stop { Failed, Boundary, ArrayEnd };

    // Entries from here: up to the end of the array, its "]" taken, or, given a boundary, up
    // to the entry that starts there, the comma before it taken.
    Stop entries_until(std::vector<VaultEntry>& out, const char* boundary) {
        const char* first = at_;
        const char* limit = boundary != nullptr ? boundary : end_;
        while (true) {
            if (!entry(out.emplace_back())) return Stop::Failed;
            if (out.size() == kSampleEntries) reserve_for_rest(out, first, limit);
            if (!take(',')) return take(']') && boundary == nullptr ? Stop::ArrayEnd : Stop::Failed;
            if (at_ == boundary) return Stop::Boundary;
            if (boundary != nullptr && at_ > boundary) return Stop::Failed;
        }
    }

    // Room for the entries still to come before the limit, guessed from the bytes the first
    // ones took, so the list is not moved again and again as it grows (a move touches every
    // entry, and fresh memory costs a page fault per 4 KiB unless it lies on huge pages).
    void reserve_for_rest(std::vector<VaultEntry>& out, const char* first, const char* limit) {
        const std::size_t per_entry =
            std::max<std::size_t>(1, static_cast<std::size_t>(at_ - first) / out.size());
        const std::size_t rest = static_cast<std::size_t>(limit - at_) / per_entry;
        out.reserve(out.size() + rest + rest / 8);
        advise_huge_pages(out.data(), out.capacity() * sizeof(VaultEntry));
    }

    // A long list of entries is read in parts on several threads: most of an unlock's time
    // past the key derivation goes into the entries' texts, their allocations and the page
    // faults of fresh heap memory, and those spread over threads. A part starts where an entry
    // seems to start ("},{" and the first key's opening quote); each part is read as the list
    // would be read from there, and the parts hold only when each one ended exactly where the
    // next begins and the last one at the list's end. Every entry then was read in the state
    // a single reader would have been in, so the result is that reader's. When they do not
    // hold (a damaged text, or a text that itself ends in "},{"), the list is read again on
    // this thread.
    bool entries_in_parts(std::vector<VaultEntry>& out) {
        const std::size_t length = static_cast<std::size_t>(end_ - at_);
        const std::size_t parts = std::min<std::size_t>(
            {kMaxReadingThreads, std::max(1u, std::thread::hardware_concurrency()),
             length / kMinPartBytes});
        if (parts < 2) return false;

        std::vector<const char*> starts{at_};
        constexpr std::string_view kSeam = "},{\"";
        for (std::size_t k = 1; k < parts; ++k) {
            const std::string_view rest(starts.back() + 1,
                                        static_cast<std::size_t>(end_ - starts.back() - 1));
            const std::size_t target = static_cast<std::size_t>(at_ + length * k / parts -
                                                                starts.back() - 1);
            const std::size_t seam = rest.find(kSeam, std::min(target, rest.size()));
            if (seam == std::string_view::npos) break;
            starts.push_back(rest.data() + seam + 2);
        }
        if (starts.size() < 2) return false;

        struct Part {
            std::vector<VaultEntry> entries;
            Stop stop = Stop::Failed;
            const char* end = nullptr;
        };
        std::vector<Part> done(starts.size());
        auto read_part = [&](std::size_t k) {
            try {
                PayloadReader reader(*this, starts[k]);
                const char* boundary = k + 1 < starts.size() ? starts[k + 1] : nullptr;
                done[k].stop = reader.entries_until(done[k].entries, boundary);
                done[k].end = reader.at_;
            } catch (...) {
                done[k].stop = Stop::Failed;  // read again on one thread, which reports it
            }
        };
        {
            std::vector<std::jthread> threads;
            for (std::size_t k = 1; k < starts.size(); ++k) {
                try {
                    threads.emplace_back(read_part, k);
                } catch (const std::system_error&) {
                    read_part(k);  // no thread to be had: this one reads the part
                }
            }
            read_part(0);
        }
        for (std::size_t k = 0; k < done.size(); ++k) {
            const bool last = k + 1 == done.size();
            if (done[k].stop != (last ? Stop::ArrayEnd : Stop::Boundary)) return false;
        }

        std::size_t count = 0;
        for (const Part& part : done) count += part.entries.size();
        out = std::move(done[0].entries);
        out.reserve(count);
        advise_huge_pages(out.data(), out.capacity() * sizeof(VaultEntry));
        // Each part's list goes as soon as its entries have moved: holding them all to the end
        // held the list twice over, at the unlock's peak.
        for (std::size_t k = 1; k < done.size(); ++k) {
            std::move(done[k].entries.begin(), done[k].entries.end(), std::back_inserter(out));
            std::vector<VaultEntry>().swap(done[k].entries);
        }
        at_ = done.back().end;
        return true;
    }

    bool data_value(VaultData& data) {
        if (take('[')) {
            if (!entries(data.entries)) return false;
            if (take(',') && !text_value(data.saved)) return false;
            return take(']');
        }
        if (!take('{') || take('}')) return false;
        unsigned seen = 0;
        do {
            std::size_t field;
            if (!key(kDataKeys, field) || (seen & 1u << field) != 0) return false;
            seen |= 1u << field;
            const bool read =
                field == kEntries ? entries(data.entries) : text_value(data.saved);
            if (!read) return false;
        } while (take(','));
        return take('}') && (seen & 1u << kEntries) != 0;
    }

    const char* at_;
    const char* end_;
    SecretString escaped_;
};

}  // namespace

std::optional<VaultData> read_payload(std::string_view text) {
    VaultData data;
    PayloadReader reader(text);
    if (!reader.read(data)) return std::nullopt;
    return data;
}

}  // namespace quillnest
