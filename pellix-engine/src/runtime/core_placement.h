#pragma once

namespace pellix::runtime {

// Moves the calling thread once off the core it runs on, then lets it run on every core it was
// allowed before. A thread starts on the core of the thread that made it, and on a busy machine
// the kernel was seen to leave it there for tens of milliseconds, the two taking that core in
// turns while other allowed cores were idle. For a thread that is about to work long beside its
// maker. Called before the thread makes any thread of its own, which would take over the cores
// it is allowed meanwhile; a thread allowed on a single core, or whose cores cannot be read, is
// left as it is.
void leave_the_makers_core();

}  // namespace pellix::runtime
