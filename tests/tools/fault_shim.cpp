// An LD_PRELOAD library that makes one chosen file-system call fail, so the vault store's
// tests can fail every step of every operation in turn.
//
// The program under test arms it around the operation (quillnest_fault_arm and
// quillnest_fault_disarm, found with dlsym); only calls made while it is armed are counted.
// The environment chooses the failure:
//   QUILLNEST_FAULT_CALL   open, write, fsync, rename or link: the kind of call that fails
//                          (every variant counts: openat, fdatasync, renameat, linkat, ...)
//   QUILLNEST_FAULT_NTH    the armed call of that kind that fails, from 1; 0 or unset: none
//   QUILLNEST_FAULT_ERRNO  ENOSPC or EIO; or "short" for a write that writes only half its
//                          bytes (not an error: the caller must write the rest)
// quillnest_fault_disarm says whether the failure happened; quillnest_fault_count how many
// calls of a kind were made while armed, which tells the test how many steps there are.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

enum Kind { kOpen, kWrite, kFsync, kRename, kLink, kKinds };
constexpr const char* kKindNames[kKinds] = {"open", "write", "fsync", "rename", "link"};

bool armed = false;
bool fired = false;
int counts[kKinds] = {};

int target_kind = -1;
long target_nth = 0;
int fault_errno = 0;  // 0: a short write
bool configured = false;

void configure() {
    if (configured)
        return;
    configured = true;
    const char* call = getenv("QUILLNEST_FAULT_CALL");
    const char* nth = getenv("QUILLNEST_FAULT_NTH");
    const char* error = getenv("QUILLNEST_FAULT_ERRNO");
    for (int k = 0; call != nullptr && k < kKinds; ++k) {
        if (strcmp(call, kKindNames[k]) == 0)
            target_kind = k;
    }
    target_nth = nth != nullptr ? strtol(nth, nullptr, 10) : 0;
    if (error == nullptr || strcmp(error, "EIO") == 0) {
        fault_errno = EIO;
    } else if (strcmp(error, "ENOSPC") == 0) {
        fault_errno = ENOSPC;
    } else if (strcmp(error, "short") == 0) {
        fault_errno = 0;
    } else {
        fprintf(stderr, "fault shim: unknown QUILLNEST_FAULT_ERRNO %s\n", error);
        abort();
    }
}

// Counts the call; true when this one is to fail.
bool should_fail(Kind kind) {
    if (!armed)
        return false;
    configure();
    ++counts[kind];
    if (kind != target_kind || counts[kind] != target_nth)
        return false;
    fired = true;
    return true;
}

template <class F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// A failed call: -1 with the chosen errno (EIO where the choice is a short write).
int refuse() {
    errno = fault_errno != 0 ? fault_errno : EIO;
    return -1;
}

// The real call named `name`, or a refusal when this call of its kind is the one to fail. Not
// for the variadic open family: a variadic function is called through its own type only.
template <class... Args>
int fail_or_call(Kind kind, const char* name, Args... args) {
    if (should_fail(kind))
        return refuse();
    return next<int (*)(Args...)>(name)(args...);
}

// The mode argument of the open family is there only with O_CREAT or O_TMPFILE; 0 otherwise.
mode_t mode_argument(int flags, va_list args) {
    const bool has_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return has_mode ? va_arg(args, mode_t) : 0;
}

// The real open-family call `name` (its own variadic type, the mode passed on as its optional
// argument), or a refusal when this open is the one to fail.
template <class... Fixed>
int open_or_refuse(const char* name, mode_t mode, Fixed... fixed) {
    if (should_fail(kOpen))
        return refuse();
    return next<int (*)(Fixed..., ...)>(name)(fixed..., mode);
}

}  // namespace

extern "C" {

void quillnest_fault_arm() {
    configure();
    armed = true;
    fired = false;
    for (int& count : counts)
        count = 0;
}

int quillnest_fault_disarm() {
    armed = false;
    return fired ? 1 : 0;
}

int quillnest_fault_count(const char* kind) {
    for (int k = 0; k < kKinds; ++k) {
        if (strcmp(kind, kKindNames[k]) == 0)
            return counts[k];
    }
    return -1;
}

// One definition for the whole open family: va_start needs the variadic function itself.
// `params` is the parameter list, ending in "int flags, ..."; `args` the arguments before the
// mode.
#define QUILLNEST_UNPAREN(...) __VA_ARGS__
#define QUILLNEST_OPEN_FAMILY(name, params, args)                   \
    int name params {                                               \
        va_list rest;                                               \
        va_start(rest, flags);                                      \
        const mode_t mode = mode_argument(flags, rest);             \
        va_end(rest);                                               \
        return open_or_refuse(#name, mode, QUILLNEST_UNPAREN args); \
    }
QUILLNEST_OPEN_FAMILY(open, (const char* path, int flags, ...), (path, flags))
QUILLNEST_OPEN_FAMILY(open64, (const char* path, int flags, ...), (path, flags))
QUILLNEST_OPEN_FAMILY(openat, (int dir, const char* path, int flags, ...), (dir, path, flags))
QUILLNEST_OPEN_FAMILY(openat64, (int dir, const char* path, int flags, ...), (dir, path, flags))
#undef QUILLNEST_OPEN_FAMILY
#undef QUILLNEST_UNPAREN

ssize_t write(int fd, const void* buffer, size_t count) {
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    if (should_fail(kWrite)) {
        if (fault_errno == 0)
            return real(fd, buffer, count > 1 ? count / 2 : count);
        errno = fault_errno;
        return -1;
    }
    return real(fd, buffer, count);
}

int fsync(int fd) {
    return fail_or_call(kFsync, "fsync", fd);
}

int fdatasync(int fd) {
    return fail_or_call(kFsync, "fdatasync", fd);
}

int rename(const char* from, const char* to) {
    return fail_or_call(kRename, "rename", from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    return fail_or_call(kRename, "renameat", from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    return fail_or_call(kRename, "renameat2", from_dir, from, to_dir, to, flags);
}

int link(const char* from, const char* to) {
    return fail_or_call(kLink, "link", from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    return fail_or_call(kLink, "linkat", from_dir, from, to_dir, to, flags);
}

}  // extern "C"
