#pragma once

// What a stop leaves of the library's recordings and how the open settles it: soft-deleted
// recordings purged, interrupted ones recovered, the leftover work of saved ones cleared.

#include <asio/awaitable.hpp>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "records/recording_records.h"
#include "service/engine_state.h"
#include "storage/queries.h"
#include "storage/storage.h"

namespace pellix::engine {

// The capture item's own media retention, soft-deleted items included; none without an item.
storage::StoreResult<std::optional<std::string>> stored_item_retention(storage::Storage& storage,
                                                                       std::string_view id);

// Whether a stored retention says the item's media is being removed or was discarded.
bool media_going(const std::optional<std::string>& retention);

// What opening leaves of a library's settling: the snapshot cache, and the saved recordings
// whose work folders are to be looked for once the engine runs.
struct SettledLibrary {
  std::map<std::string, records::RecordingSnapshot> cache;
  std::vector<std::string> saved_without_work_rows;
  // The recordings the recovery took up: those it left NeedsRecovery are among them.
  std::vector<std::string> unfinished;
  // Whether an item row names every cached recording, so that the capture recovery has none to
  // give an item. Item rows are never deleted, and the recovery's purges only take recordings
  // out of the cache, so the answer found here still holds when that step comes.
  bool every_recording_has_item = false;
};

// Steps 3 to 6 of opening: purge soft-deleted recordings, recover the interrupted ones, clear
// the leftover work of the ready ones, and fill the snapshot cache.
//
// A saved recording's leftover work is found by its rows (journal blocks, encoding runs), one
// query for the whole library, and cleared here. Only a crash in the middle of clearing leaves
// a work folder without rows; finding those takes a lookup per recording, which a library of
// thousands would pay at every open, so they are swept once the engine runs
// (sweep_leftover_work).
std::expected<SettledLibrary, EngineError> settle_library(storage::Storage& storage);

// Clears the work folders that saved recordings still have without rows. It runs on the
// blocking pool once the engine is open and stops early when the engine closes; what it leaves
// is found again at the next open. A failure costs only disk space, so it is not reported.
//
// It waits kSweepDelay first: it is the open's least urgent work, and a look at the folder of
// each of thousands of saved recordings (about 10,000 calls into the file system) made at once
// would take the cores that the start's first reads and first paint need.
asio::awaitable<void> sweep_leftover_work(std::shared_ptr<EngineState> state,
                                          std::vector<std::string> ids);

}  // namespace pellix::engine
