#pragma once

// The idle-lock ticker: every ten seconds it asks the state to lock if the user has been idle for
// the chosen time, and tells the page when it did.
//
// It waits on an asio timer of the run time's workers, so it never occupies a thread while it
// waits. It keeps running until its executor stops; stopping the run time drops the pending wait
// and with it the ticker's share of the Core.

#include <chrono>
#include <cstdint>
#include <memory>

#include <asio/any_io_executor.hpp>

#include "state/core.h"
#include "state/notifier.h"

namespace quillnest::state {

inline constexpr std::chrono::seconds kIdleCheckInterval{10};

// One check of the ticker: locks when the user has been idle for the chosen time at `now`
// (activity_now() seconds) and then notifies. A failed check changes nothing and is dropped; the
// next one tries again. True when it locked.
bool check_idle_lock(Core& core, const StateChangedNotifier& notifier, std::int64_t now) noexcept;

// Starts the ticker on the executor; the first check comes one interval after the start. Each
// check calls Core::lock_if_idle with activity_now() and notifies when it locked.
void start_idle_lock_ticker(std::shared_ptr<Core> core, StateChangedNotifier notifier,
                            asio::any_io_executor executor,
                            std::chrono::steady_clock::duration interval = kIdleCheckInterval);

}  // namespace quillnest::state
