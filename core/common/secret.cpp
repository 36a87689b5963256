#include "common/secret.h"

#include <sodium.h>
#include <sys/mman.h>

#include <new>

namespace quillnest {

void secure_wipe(void* p, std::size_t n) noexcept {
    if (p != nullptr && n != 0)
        sodium_memzero(p, n);
}

namespace {

// Buffers of this size and more (whole spreadsheet files, decrypted packages) are aligned to
// and advised onto 2 MiB pages. A fresh buffer is faulted in page by page as it is first
// written; on virtual machines each fault is costly, and 40 MiB in 4 KiB pages took longer to
// fault in than to decrypt. The advice is only a hint: where the kernel declines, nothing
// changes.
constexpr std::size_t kLargeSecret = std::size_t{4} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

void* secret_allocate(std::size_t bytes) {
    if (bytes < kLargeSecret)
        return ::operator new(bytes);
    void* p = ::operator new (bytes, std::align_val_t{kHugePage});
    (void)madvise(p, bytes, MADV_HUGEPAGE);
    return p;
}

void secret_release(void* p, std::size_t bytes) noexcept {
    secure_wipe(p, bytes);
    if (bytes < kLargeSecret) {
        ::operator delete(p);
    } else {
        ::operator delete (p, std::align_val_t{kHugePage});
    }
}

}  // namespace quillnest
