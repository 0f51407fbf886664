#pragma once

// The few threads on which the binding runs the engine calls that block their caller for real
// (the engine's shutdown, which joins its runtime; the facade calls that still wait on their
// caller's thread). Waiting for an engine event never takes one of them: those futures are
// settled by the engine's own runtime. Threads are added while every one is busy, up to a small
// bound beyond which calls queue, and leave after a while idle.

#include <functional>

namespace pellix::ffi {

void run_on_worker(std::move_only_function<void()> work);

}  // namespace pellix::ffi
