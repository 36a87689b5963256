#pragma once

// What finished calls leave on a thread's stack. The calls run on a thread whose stack is a
// mapping of the test's own; the thread then waits, and the test reads the bytes below the frame
// the calls started from. The reading runs on the test's thread, so none of its own frames (nor
// a copy of what it looks for) lies in what it reads.
//
// Under AddressSanitizer an instrumented function may keep its locals on a "fake stack" on the
// heap (detect_stack_use_after_return), where such a scan would never see them. The switch the
// instrumented code reads is turned off while the thread lives, so every frame is on the real
// stack whatever ASAN_OPTIONS say.

#include <pthread.h>
#include <sys/mman.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __asan_option_detect_stack_use_after_return;
#endif

namespace quillnest::testing {

// The lowest address of a frame called from the caller: just below the caller's own frame.
[[gnu::noinline]] inline const unsigned char* frame_below_caller() {
    return static_cast<const unsigned char*>(__builtin_frame_address(0));
}

// How often `needle` occurs in [begin, end). Reads what the sanitizer may hold poisoned (the
// red zones of frames that are gone), so it is not instrumented, and it calls no library
// function that is.
[[gnu::no_sanitize_address, gnu::noinline]] inline std::size_t count_occurrences(
    const unsigned char* begin, const unsigned char* end, std::string_view needle) {
    std::size_t count = 0;
    for (const unsigned char* at = begin; at + needle.size() <= end; ++at) {
        std::size_t i = 0;
        while (i < needle.size() &&
               static_cast<const volatile unsigned char*>(at)[i] ==
                   static_cast<unsigned char>(needle[i]))
            ++i;
        if (i == needle.size())
            ++count;
    }
    return count;
}

class StackAfterCalls {
public:
    static constexpr std::size_t kStackBytes = std::size_t{4} << 20;

    // Runs `calls` on a thread of its own and returns once they have finished; the thread waits
    // until this object is destroyed.
    explicit StackAfterCalls(void (*calls)()) : calls_(calls) {
        stack_ = ::mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (stack_ == MAP_FAILED)
            throw std::runtime_error("no memory for the thread's stack");
#if defined(__SANITIZE_ADDRESS__)
        fake_stack_was_ = __asan_option_detect_stack_use_after_return;
        __asan_option_detect_stack_use_after_return = 0;
#endif
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstack(&attributes, stack_, kStackBytes);
        const int started = pthread_create(&thread_, &attributes, &StackAfterCalls::entry, this);
        pthread_attr_destroy(&attributes);
        if (started != 0) {
#if defined(__SANITIZE_ADDRESS__)
            __asan_option_detect_stack_use_after_return = fake_stack_was_;
#endif
            ::munmap(stack_, kStackBytes);
            throw std::runtime_error("cannot start the thread");
        }
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return finished_; });
    }
    StackAfterCalls(const StackAfterCalls&) = delete;
    StackAfterCalls& operator=(const StackAfterCalls&) = delete;
    ~StackAfterCalls() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        pthread_join(thread_, nullptr);
        ::munmap(stack_, kStackBytes);
#if defined(__SANITIZE_ADDRESS__)
        __asan_option_detect_stack_use_after_return = fake_stack_was_;
#endif
    }

    // How often `needle` occurs in the `bytes` of stack below the frame the calls started from.
    std::size_t occurrences_below(std::size_t bytes, std::string_view needle) const {
        const auto* lowest = static_cast<const unsigned char*>(stack_);
        if (static_cast<std::size_t>(top_ - lowest) < bytes)
            throw std::logic_error("more than the thread's stack");
        return count_occurrences(top_ - bytes, top_, needle);
    }

private:
    static void* entry(void* self) {
        auto* me = static_cast<StackAfterCalls*>(self);
        with_headroom(me);
        {
            std::lock_guard lock(me->mutex_);
            me->finished_ = true;
        }
        me->changed_.notify_all();
        std::unique_lock lock(me->mutex_);
        me->changed_.wait(lock, [me] { return me->released_; });
        return nullptr;
    }

    // The calls start this far below the thread's own frame, so the waiting afterwards reuses
    // none of the stack they left behind.
    [[gnu::noinline]] static void with_headroom(StackAfterCalls* me) {
        volatile unsigned char headroom[16384];
        headroom[0] = 0;
        headroom[sizeof headroom - 1] = 0;
        me->top_ = frame_below_caller();
        me->calls_();
    }

    void (*calls_)();
    void* stack_ = nullptr;
    pthread_t thread_{};
    const unsigned char* top_ = nullptr;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool finished_ = false;
    bool released_ = false;
#if defined(__SANITIZE_ADDRESS__)
    int fake_stack_was_ = 0;
#endif
};

}  // namespace quillnest::testing
