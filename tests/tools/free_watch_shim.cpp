// An LD_PRELOAD library that watches the C library's frees for blocks that still hold a secret:
// a block given back unwiped keeps its bytes until the allocator hands it out again, so a later
// look at the process's memory may miss them, while anyone who reads it meanwhile does not.
//
// Every block about to be freed (free, g_free, operator delete, a realloc that moves a block or
// shrinks it past a secret, realloc to size 0) is searched, whole usable size, for the texts
// given; each hit writes one line with the caller's backtrace to a file.
//
// The environment says what to look for, read once at start and then removed from it:
//   QUILLNEST_FREE_WATCH      name=hex,... : 16 to 64 bytes each (a secret's last characters in
//                             one encoding), in hexadecimal
//   QUILLNEST_FREE_WATCH_LOG  the file the lines are appended to
// LD_PRELOAD is removed from the watched process's environment too, so the processes it starts
// (a web engine's own processes, which hold what the user types by design) run without it.
//
// The secrets never lie whole in this library's memory, where a reader of the process would
// count them: each is kept masked, and a block's bytes are unmasked one at a time as they are
// compared. A line holds the secret's name, how the block went back, its usable size, where the
// secret lay in it, and each frame from the caller on as <object>+0x<offset of the call>, with
// (<symbol>) when an exported symbol holds it: addr2line turns them into functions and lines.

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void __libc_free(void* p);
void* __libc_realloc(void* p, size_t size);
}

namespace {

constexpr size_t kMinBytes = 16;
constexpr size_t kMaxBytes = 64;
constexpr size_t kMaxSecrets = 32;
constexpr size_t kMaxName = 48;
constexpr int kMaxFrames = 48;

// Any bytes will do, as long as no secret's own bytes are what lies in memory.
constexpr unsigned char mask_byte(size_t i) {
    return static_cast<unsigned char>((i * 0x9d + 0x5a) ^ (i >> 2) * 0x3b);
}

struct Secret {
    char name[kMaxName];
    size_t size;
    unsigned char masked[kMaxBytes];  // byte i XOR mask_byte(i)
};

Secret secrets[kMaxSecrets];
size_t secret_count = 0;
int log_fd = -1;
std::atomic<bool> ready{false};

// Set while this thread reports: the frees made by the unwinder and the loader pass through.
__thread bool busy __attribute__((tls_model("initial-exec"))) = false;

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads "name=hex,name=hex"; a malformed item is skipped.
void read_secrets(const char* text) {
    while (*text != '\0' && secret_count < kMaxSecrets) {
        const char* end = strchr(text, ',');
        if (end == nullptr)
            end = text + strlen(text);
        const char* equals = static_cast<const char*>(memchr(text, '=', size_t(end - text)));
        Secret& s = secrets[secret_count];
        const size_t digits = equals != nullptr ? size_t(end - equals - 1) : 0;
        if (equals != nullptr && size_t(equals - text) < kMaxName && digits % 2 == 0 &&
            digits >= 2 * kMinBytes && digits <= 2 * kMaxBytes) {
            memcpy(s.name, text, size_t(equals - text));
            s.name[equals - text] = '\0';
            s.size = digits / 2;
            bool ok = true;
            for (size_t i = 0; i < s.size; ++i) {
                const int high = hex_value(equals[1 + 2 * i]);
                const int low = hex_value(equals[2 + 2 * i]);
                ok = ok && high >= 0 && low >= 0;
                s.masked[i] = static_cast<unsigned char>(((high << 4) | low) ^ mask_byte(i));
            }
            if (ok)
                ++secret_count;
        }
        text = *end == ',' ? end + 1 : end;
    }
}

__attribute__((constructor)) void start_watching() {
    busy = true;
    const char* wanted = getenv("QUILLNEST_FREE_WATCH");
    const char* log = getenv("QUILLNEST_FREE_WATCH_LOG");
    if (wanted != nullptr && log != nullptr)
        read_secrets(wanted);
    if (secret_count > 0)
        log_fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    unsetenv("LD_PRELOAD");
    unsetenv("QUILLNEST_FREE_WATCH");
    unsetenv("QUILLNEST_FREE_WATCH_LOG");
    // The unwinder is loaded by its first use, which allocates: not inside a free.
    void* frames[2];
    (void)backtrace(frames, 2);
    busy = false;
    ready.store(log_fd >= 0, std::memory_order_release);
}

bool matches_at(const unsigned char* p, const Secret& s) {
    for (size_t j = 0; j < s.size; ++j) {
        if (static_cast<unsigned char>(p[j] ^ mask_byte(j)) != s.masked[j])
            return false;
    }
    return true;
}

// Where in [p, p + n) the secret first lies, or -1.
long find_secret(const unsigned char* p, size_t n, const Secret& s) {
    if (n < s.size)
        return -1;
    const unsigned char first = static_cast<unsigned char>(s.masked[0] ^ mask_byte(0));
    const unsigned char* last = p + (n - s.size);
    for (const unsigned char* at = p; at <= last; ++at) {
        at = static_cast<const unsigned char*>(memchr(at, first, size_t(last - at) + 1));
        if (at == nullptr)
            return -1;
        if (matches_at(at, s))
            return at - p;
    }
    return -1;
}

// ---- One line, built on the stack without the allocator --------------------------------------

struct Line {
    char text[16384];
    size_t size = 0;

    void add(const char* s) {
        while (*s != '\0' && size + 2 < sizeof text)
            text[size++] = *s++;
    }
    void add_number(unsigned long value, unsigned base) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0);
        while (n > 0 && size + 2 < sizeof text)
            text[size++] = digits[--n];
    }
};

void report(const char* how, const Secret& s, size_t block, long offset) {
    Line line;
    line.add(s.name);
    line.add(" ");
    line.add(how);
    line.add(" block=");
    line.add_number(block, 10);
    line.add(" offset=");
    line.add_number(static_cast<unsigned long>(offset), 10);
    line.add(" frames:");
    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    Dl_info own{};
    (void)dladdr(reinterpret_cast<void*>(&report), &own);
    bool caller_reached = false;
    for (int i = 0; i < count; ++i) {
        // A return address points after its call: one byte back is inside the call.
        const auto address = reinterpret_cast<uintptr_t>(frames[i]) - 1;
        Dl_info info{};
        const bool known = dladdr(reinterpret_cast<void*>(address), &info) != 0;
        // This library's own frames come first; the line starts at the caller of the free.
        if (!caller_reached && known && info.dli_fbase == own.dli_fbase)
            continue;
        caller_reached = true;
        line.add(" ");
        if (!known || info.dli_fname == nullptr) {
            line.add("?+0x");
            line.add_number(address, 16);
            continue;
        }
        line.add(info.dli_fname[0] != '\0' ? info.dli_fname : "?");
        line.add("+0x");
        line.add_number(address - reinterpret_cast<uintptr_t>(info.dli_fbase), 16);
        if (info.dli_sname != nullptr) {
            line.add("(");
            line.add(info.dli_sname);
            line.add(")");
        }
    }
    line.text[line.size++] = '\n';
    const char* at = line.text;
    size_t left = line.size;
    while (left > 0) {
        const ssize_t written = write(log_fd, at, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        at += written;
        left -= size_t(written);
    }
}

// Looks through a whole block about to be given back.
void check_block(void* p, const char* how) {
    if (p == nullptr || busy || !ready.load(std::memory_order_acquire))
        return;
    busy = true;
    const int saved_errno = errno;
    const size_t size = malloc_usable_size(p);
    for (size_t i = 0; i < secret_count; ++i) {
        const long at = find_secret(static_cast<const unsigned char*>(p), size, secrets[i]);
        if (at >= 0)
            report(how, secrets[i], size, at);
    }
    errno = saved_errno;
    busy = false;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void free(void* p) {
    check_block(p, "free");
    __libc_free(p);
}

__attribute__((visibility("default"))) void* realloc(void* p, size_t size) {
    if (p == nullptr || busy || !ready.load(std::memory_order_acquire))
        return __libc_realloc(p, size);
    if (size == 0) {
        check_block(p, "realloc-to-zero");
        return __libc_realloc(p, size);
    }
    // Whether the block is moved is known only afterwards, when its old bytes may be gone:
    // a secret is looked for first, and reported if the block did not stay where it was.
    const size_t before = malloc_usable_size(p);
    busy = true;
    long found[kMaxSecrets];
    bool any = false;
    for (size_t i = 0; i < secret_count; ++i) {
        found[i] = find_secret(static_cast<const unsigned char*>(p), before, secrets[i]);
        any = any || found[i] >= 0;
    }
    busy = false;
    void* moved = __libc_realloc(p, size);
    if (!any || moved == nullptr)
        return moved;
    busy = true;
    const int saved_errno = errno;
    for (size_t i = 0; i < secret_count; ++i) {
        if (found[i] < 0)
            continue;
        if (moved != p) {
            report("realloc-moved", secrets[i], before, found[i]);
        } else if (size_t(found[i]) + secrets[i].size > size) {
            report("realloc-shrunk", secrets[i], before, found[i]);
        }
    }
    errno = saved_errno;
    busy = false;
    return moved;
}

__attribute__((visibility("default"))) void* reallocarray(void* p, size_t count, size_t size) {
    size_t bytes;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(p, bytes);
}

}  // extern "C"
