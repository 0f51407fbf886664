#pragma once

// The engine's service for manual inputs themselves: create, the editor's autosaved updates
// under their revision check, the list, the consistent snapshot of one input and deletion with
// the input's running work. Every operation that reads and then writes manual rows does so under
// the admission lock, on the blocking pool; each change is announced as an "analysis" event
// carrying the input id.

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "records/manual_records.h"
#include "service/engine_state.h"

namespace pellix::manual {

template <class T>
using ManualResult = std::expected<T, engine::EngineError>;

inline constexpr std::string_view kInvalidTextText = "invalid_manual_text";
inline constexpr std::string_view kInputTooLargeText = "manual_input_too_large";
inline constexpr std::string_view kInvalidAttachmentText = "invalid_manual_attachment";
inline constexpr std::string_view kSnapshotChangedText = "analysis_snapshot_changed";
inline constexpr std::uint64_t kMaxTextBytes = 4'194'304;
inline constexpr std::uint64_t kMaxTitleCharacters = 500;
inline constexpr std::size_t kMaxAttachments = 32;
inline constexpr int kSnapshotAttempts = 8;

// InvalidInput carrying the code.
engine::EngineError invalid_input(std::string_view code);

// Closed once the engine has begun shutting down.
ManualResult<void> check_open(engine::EngineState& engine);
// At most 4,194,304 bytes of text in all, every block id non-empty and unique.
ManualResult<void> validate_text(const std::vector<records::TextBlock>& blocks);
void changed(engine::EngineState& engine, std::string_view input_id);
// Whether the text holds anything but white space.
bool has_visible_text(std::string_view text);

asio::awaitable<ManualResult<records::ManualInput>> create_input(
    std::shared_ptr<engine::EngineState> engine);
asio::awaitable<ManualResult<records::ManualInput>> update_input(
    std::shared_ptr<engine::EngineState> engine, std::string input_id,
    records::ManualInputUpdate update);
ManualResult<std::vector<records::ManualInput>> list_inputs(engine::EngineState& engine);
asio::awaitable<ManualResult<records::ManualSnapshot>> input_snapshot(
    std::shared_ptr<engine::EngineState> engine, std::string input_id);
// Marks the input deleted, cancels its imports and analysis jobs and returns once they ended.
// Deleting an input deleted before changes nothing and returns once that delete's work ended; an
// id the library never held is NotFound.
asio::awaitable<ManualResult<void>> delete_input(std::shared_ptr<engine::EngineState> engine,
                                                 std::string input_id);

// Waits until each settle flag is raised or its job is gone.
asio::awaitable<void> wait_settled(std::vector<jobs::SettleReceiver> settled);

}  // namespace pellix::manual
