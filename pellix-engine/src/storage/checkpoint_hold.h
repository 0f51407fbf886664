#pragma once

#include <expected>

#include "base/engine_error.h"
#include "storage/storage.h"

namespace pellix::storage {

// Holds back the copying of the write-ahead log into the database file that a commit does once
// the log has grown past SQLite's mark, until release_checkpoints() has all of it copied at once
// (if it grew past the mark meanwhile; a shorter log is left to the next commits, as before), on
// a thread of the Storage's own (Storage::copy_log_in_background), so that the caller need not
// wait for it.
// For a run of large writes, such as an open's recovery of a long queue: each checkpoint syncs
// the log and the database file, and later writes of the run touch pages copied already. Commits
// stay synced and durable meanwhile; a process killed while checkpoints are held leaves a longer
// log, which the next open reads as usual, and closing the library copies it too.
std::expected<void, engine::EngineError> hold_checkpoints(Storage& storage);
std::expected<void, engine::EngineError> release_checkpoints(Storage& storage);

}  // namespace pellix::storage
