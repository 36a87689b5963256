#include "common/secret.h"

#include <alloca.h>
#include <sodium.h>
#include <sys/mman.h>

#include <new>

namespace quillnest {

void secure_wipe(void* p, std::size_t n) noexcept {
    if (p != nullptr && n != 0)
        sodium_memzero(p, n);
}

// Not inlined, so the space it takes lies below its caller's frame, where the finished calls
// ran.
[[gnu::noinline]] void wipe_stack(std::size_t bytes) noexcept {
    void* below = alloca(bytes);
    secure_wipe(below, bytes);
    // The space is used after the wipe, so it is not taken away as unused.
    asm volatile("" : : "r"(below) : "memory");
}

namespace {

// Buffers of this size and more (whole spreadsheet files, decrypted packages, the texts of a
// sheet) are aligned to and advised onto 2 MiB pages, and their blocks take whole 2 MiB pages.
// A fresh buffer is faulted in page by page as it is first written; on virtual machines each
// fault is costly, and 40 MiB in 4 KiB pages took longer to fault in than to decrypt. A block
// ending in part of a 2 MiB page would have that part faulted in 4 KiB pages, so the block is
// rounded up to whole pages. The advice is only a hint: where the kernel declines, nothing
// changes.
constexpr std::size_t kLargeSecret = std::size_t{1} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t whole_huge_pages(std::size_t bytes) noexcept {
    return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

}  // namespace

void* secret_allocate(std::size_t bytes) {
    if (bytes < kLargeSecret)
        return ::operator new(bytes);
    if (bytes > static_cast<std::size_t>(-1) / 2)
        throw std::bad_alloc();
    // Mapped directly, so the block lies on 2 MiB boundaries whatever the heap holds, and goes
    // back to the system when released. A map one huge page longer leaves room to align it.
    const std::size_t block = whole_huge_pages(bytes);
    void* mapped = ::mmap(nullptr, block + kHugePage, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start)
        (void)::munmap(mapped, aligned - start);
    if (const std::size_t tail = start + kHugePage - aligned; tail > 0)
        (void)::munmap(reinterpret_cast<void*>(aligned + block), tail);
    void* p = reinterpret_cast<void*>(aligned);
    (void)madvise(p, block, MADV_HUGEPAGE);
    // Whatever else a core dump holds, not these: whole files, decrypted workbooks and vaults.
    (void)madvise(p, block, MADV_DONTDUMP);
    return p;
}

void secret_release(void* p, std::size_t bytes) noexcept {
    // Only the bytes handed out can hold anything; the rest of the block was never given out.
    secure_wipe(p, bytes);
    if (bytes < kLargeSecret) {
        ::operator delete(p);
    } else {
        (void)::munmap(p, whole_huge_pages(bytes));
    }
}

}  // namespace quillnest
