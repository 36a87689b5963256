/*
 * Owns the program's two asio thread pools and shuts both down on stop or destruction.
 */
#include "runtime/runtime.h"

namespace quillnest::runtime {

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : workers_(worker_threads), blocking_(blocking_threads) {}

Runtime::~Runtime() { stop(); }

// Both pools are stopped before either is joined.
void Runtime::stop() {
    workers_.stop();
    blocking_.stop();
    workers_.join();
    blocking_.join();
}

}  // namespace quillnest::runtime
