#pragma once

// The one wait of the engine's work loops and of jobs waiting for admission: until the change
// signal moves past a version already seen, a deadline passes, or a cancellation is requested,
// whichever comes first. Reading the version before the work and waiting after it loses no change
// made in between.

#include <chrono>
#include <cstdint>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "base/work_signal.h"
#include "runtime/cancellation_token.h"

namespace pellix::jobs {

// Without a deadline it waits for the change (or the cancellation) alone.
asio::awaitable<void> wait_change_or_deadline(
    asio::any_io_executor executor, const WorkSignal& signal, std::uint64_t seen,
    std::optional<std::chrono::steady_clock::time_point> deadline,
    const runtime::CancellationToken* cancel = nullptr);

// The same, for news alone: the job registry's bookkeeping (jobs registered, admitted, capture
// jobs settled) moves the signal but brings no news, and does not end this wait.
asio::awaitable<void> wait_news_or_deadline(
    asio::any_io_executor executor, const WorkSignal& signal, std::uint64_t seen_news,
    std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace pellix::jobs
