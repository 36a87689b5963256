#pragma once

// Memory that holds passwords, keys or decrypted data is overwritten with zeros before it is
// given back to the allocator, so a later allocation or a core dump does not find it.

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillnest {

// Overwrites n bytes at p with zeros in a way the optimiser cannot drop.
void secure_wipe(void* p, std::size_t n) noexcept;

// How much of a thread's stack wipe_stack overwrites: deeper than a command's own calls go
// (JSON, Argon2's first hash, the web view's text conversions), and a small part of the 8 MiB
// every thread of ours has.
inline constexpr std::size_t kStackWipeBytes = std::size_t{256} << 10;

// Overwrites `bytes` of the calling thread's stack below the caller's frame with zeros. What the
// frames of a finished call left there (a parser's short strings inside objects on the stack,
// a hash's message block, a buffer of a library's text conversion) is gone before the thread
// goes on. No allocator ever sees those bytes, so nothing else wipes them.
void wipe_stack(std::size_t bytes = kStackWipeBytes) noexcept;

// Memory for secret buffers, and its release, which wipes it first. Both take the size in
// bytes, so a large buffer can be placed on huge pages (see secret.cpp).
void* secret_allocate(std::size_t bytes);
void secret_release(void* p, std::size_t bytes) noexcept;

// An allocator that wipes every block before releasing it.
template <class T>
struct ZeroingAllocator {
    using value_type = T;

    ZeroingAllocator() noexcept = default;
    template <class U>
    ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T))
            throw std::bad_array_new_length();
        return static_cast<T*>(secret_allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { secret_release(p, n * sizeof(T)); }

    friend bool operator==(const ZeroingAllocator&, const ZeroingAllocator&) noexcept {
        return true;
    }
};

// Bytes of key material or plaintext. A vector never keeps its bytes inside the object itself,
// so the allocator sees every byte it ever held.
using SecretBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

// Wipes every block before release like ZeroingAllocator, but a vector grown with resize()
// leaves the new bytes unset: for buffers that are written in full right after they grow,
// where zero-filling megabytes first would only cost time.
template <class T>
struct UnfilledZeroingAllocator : ZeroingAllocator<T> {
    UnfilledZeroingAllocator() noexcept = default;
    template <class U>
    UnfilledZeroingAllocator(const UnfilledZeroingAllocator<U>&) noexcept {}

    template <class U>
    struct rebind {
        using other = UnfilledZeroingAllocator<U>;
    };

    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// Secret bytes whose growth leaves the new bytes unset (see above).
using UnfilledSecretBytes = std::vector<std::uint8_t, UnfilledZeroingAllocator<std::uint8_t>>;

using ZeroingString = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;

// Text that is a secret (a password, a decrypted cell, a login's fields). Besides the heap
// buffer, the destructor also wipes the short-string buffer inside the object, which the
// allocator never sees.
class SecretString : public ZeroingString {
  public:
    using ZeroingString::ZeroingString;
    SecretString() = default;
    SecretString(const SecretString&) = default;
    SecretString(SecretString&&) noexcept = default;
    explicit SecretString(std::string_view text) : ZeroingString(text.data(), text.size()) {}
    SecretString(const char* text) : ZeroingString(text) {}
    SecretString(const ZeroingString& text) : ZeroingString(text) {}
    SecretString(ZeroingString&& text) noexcept : ZeroingString(std::move(text)) {}
    SecretString& operator=(const SecretString&) = default;
    SecretString& operator=(SecretString&&) noexcept = default;
    SecretString& operator=(std::string_view text) {
        assign(text.data(), text.size());
        return *this;
    }
    // Without this, assigning a literal is ambiguous between the two conversions above.
    SecretString& operator=(const char* text) {
        assign(text);
        return *this;
    }
    ~SecretString() { wipe(); }

    std::string_view view() const noexcept { return {data(), size()}; }

    // Wipes the contents and leaves the text empty.
    void wipe() noexcept {
        // Emptied, the text gives its heap buffer back to the allocator, which wipes it; what
        // remains is the buffer inside the object (or a heap buffer the library chose to keep),
        // wiped here. So no byte is wiped twice.
        clear();
        shrink_to_fit();
        secure_wipe(data(), capacity());
    }

    friend bool operator==(const SecretString& a, const SecretString& b) noexcept {
        return a.view() == b.view();
    }
    friend bool operator==(const SecretString& a, std::string_view b) noexcept {
        return a.view() == b;
    }
};

// Views of secret buffers as text or bytes, without copying.
inline std::string_view as_text(const SecretBytes& bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace quillnest
