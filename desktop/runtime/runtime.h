#pragma once
// The desktop program's asynchronous run time: two thread pools of standalone asio.
//
// - `workers()` runs task commands, the browser-bridge server and its connections, the idle-lock
//   ticker and the update loop. Timers and sockets are created on its executor, so waiting never
//   occupies a thread.
// - `blocking()` runs work that may block for long stretches without yielding: browser requests
//   (they take the state lock and may copy to the clipboard) and network transfers.
//
// Both pools live as long as the program. `stop()` asks every pending handler to finish and joins
// the threads; the program calls it once, after the main loop has ended and the state is locked,
// so no worker outlives the objects it uses.
#include <asio/thread_pool.hpp>

#include <cstddef>

namespace quillnest::runtime {

class Runtime {
public:
    Runtime(std::size_t worker_threads, std::size_t blocking_threads);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::thread_pool& workers() { return workers_; }
    asio::thread_pool& blocking() { return blocking_; }

    // Stops both pools and joins their threads. Idempotent.
    void stop();

private:
    asio::thread_pool workers_;
    asio::thread_pool blocking_;
};

}  // namespace quillnest::runtime
