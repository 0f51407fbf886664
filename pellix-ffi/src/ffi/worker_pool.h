#pragma once

// The threads on which the binding runs the engine's waiting calls. The engine's facade waits
// for its jobs on the caller's thread, so an asynchronous method needs a thread that is neither
// the UI side's nor one of the engine's workers. Threads are added while every one is busy (a
// long finish must not hold up a short read) and leave after a while idle.

#include <functional>

namespace pellix::ffi {

void run_on_worker(std::move_only_function<void()> work);

}  // namespace pellix::ffi
