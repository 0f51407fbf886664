#pragma once

// The PCM journal of a recording in the library: block files in the recording's work folder
// (format: journal/pcm_journal.h) and the `journal` rows that list them with the frames each
// covers. A row exists only for a block file that was completely written, synced and moved to
// its final name; after a crash files may lack their rows, which index_journal adds back.

#include <cstdint>
#include <optional>
#include <string_view>

#include "journal/pcm_journal.h"
#include "storage/queries.h"
#include "storage/storage.h"

namespace pellix::storage {

// Followed by the frame position in decimal.
inline constexpr std::string_view kRecoveryGapPrefix = "PCM recovery gap at frame ";

// Writes the block under a staging name, syncs it, moves it to "pcm-<start>.bin" and records
// it. A block written again with the same start replaces file and row.
StoreResult<void> append_journal(Storage& storage, std::string_view recording_id,
                                 const journal::PcmBlock& block);

// The block holding `position`, cut to begin there; none when no block ends after it. A later
// block without one for `position` is a gap, not the end.
StoreResult<std::optional<journal::PcmBlock>> read_journal_from(Storage& storage,
                                                                std::string_view recording_id,
                                                                std::uint64_t position);
// The same into `block`, whose storage is reused: a reader walking the journal block by block
// allocates nothing once it has grown to a block. False when no block ends after `position`
// (then `block` holds nothing useful).
StoreResult<bool> read_journal_from(Storage& storage, std::string_view recording_id,
                                    std::uint64_t position, journal::PcmBlock& block);

// The first frame journaled (none without blocks) and the frame after the last (0 without).
StoreResult<std::optional<std::uint64_t>> journal_start(Storage& storage,
                                                        std::string_view recording_id);
StoreResult<std::uint64_t> journal_end(Storage& storage, std::string_view recording_id);

// Adds the rows of complete block files that have none; existing rows stay as they are. One
// damaged block file ends it. A recording without a work folder has nothing to index.
StoreResult<void> index_journal(Storage& storage, std::string_view recording_id);

// Deletes the blocks that end at or before `position`, rows first, then files; a block a
// reader holds a lease on stays, row and file, for a later prune.
StoreResult<void> prune_journal(Storage& storage, std::string_view recording_id,
                                std::uint64_t position);

}  // namespace pellix::storage
