#pragma once

// The engine's entries that finish, save, recover and remove screen captures: each checks the id
// it is given, runs the job that does the work and waits for it. At most one finish or save job
// runs per item: a second call attaches to the running one, waits until it settled and returns
// the item as it left it.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "records/capture_records.h"
#include "service/engine_state.h"

namespace pellix::capture {

template <class T>
using EntryResult = std::expected<T, engine::EngineError>;

// Stops a running capture at `duration_ns` (with the UI layer's error, if any) and saves it.
// InvalidInput "Capture duration is out of range" for a duration no video can hold.
asio::awaitable<EntryResult<records::CaptureItem>> finish_screen(
    std::shared_ptr<engine::EngineState> engine, std::string item_id, std::uint64_t duration_ns,
    std::optional<std::string> error);

// Saves a stopped, interrupted or failed capture again.
asio::awaitable<EntryResult<records::CaptureItem>> retry_screen_save(std::shared_ptr<engine::EngineState> engine,
                                                                     std::string item_id);

// Finishes what an earlier run left unfinished, item by item, newest first; top-level items
// only, and none whose media is going. A failure does not stop the items after it; the first
// one is returned at the end.
asio::awaitable<EntryResult<void>> recover_captures(std::shared_ptr<engine::EngineState> engine);

// Deletes a capture with its recordings and runs the purge of its history and media. NotFound
// for an id the library never held; a capture already discarded is discarded again harmlessly.
asio::awaitable<EntryResult<void>> discard_capture(std::shared_ptr<engine::EngineState> engine, std::string item_id);

// The keep-or-discard decision for a whole item; a discard then removes it as discard_capture.
asio::awaitable<EntryResult<void>> resolve_retention(std::shared_ptr<engine::EngineState> engine,
                                                     std::string item_id, bool save,
                                                     bool remember);

}  // namespace pellix::capture
