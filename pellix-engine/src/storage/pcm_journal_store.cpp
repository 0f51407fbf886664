#include "storage/pcm_journal_store.h"

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "media/media_files.h"
#include "storage/held_lock.h"
#include "storage/recording_store.h"

namespace pellix::storage {

namespace {

using journal::PcmBlock;

constexpr std::string_view kInsertSql =
    "INSERT OR REPLACE INTO journal(recording_id,start,end,path) VALUES(?1,?2,?3,?4)";
constexpr std::string_view kIndexSql =
    "INSERT OR IGNORE INTO journal(recording_id,start,end,path) VALUES(?1,?2,?3,?4)";
// A block holds at most kMaxFrames, so every block ending after the position starts after
// position - kMaxFrames (?3): the bound lets the lookup seek in the primary key instead of
// walking the recording's blocks from the first.
constexpr std::string_view kBlockAtSql =
    "SELECT path FROM journal WHERE recording_id=?1 AND start>?3 AND end>?2 ORDER BY start "
    "LIMIT 1";
constexpr std::string_view kStartSql = "SELECT MIN(start) FROM journal WHERE recording_id=?1";
constexpr std::string_view kEndSql =
    "SELECT COALESCE(MAX(end),0) FROM journal WHERE recording_id=?1";
constexpr std::string_view kPrunableSql =
    "SELECT path FROM journal WHERE recording_id=?1 AND end<=?2";
constexpr std::string_view kDeleteBlockSql =
    "DELETE FROM journal WHERE recording_id=?1 AND path=?2";

constexpr std::string_view kBlockPrefix = "pcm-";
constexpr std::string_view kStagingExtension = ".partial";

}  // namespace

StoreResult<void> append_journal(Storage& storage, std::string_view recording_id,
                                 const PcmBlock& block) {
  auto work_dir = recording_work_dir(storage, recording_id);
  if (!work_dir) return std::unexpected(std::move(work_dir.error()));
  // The row's end must be storable: refuse here, before any file exists, rather than leave a
  // block behind that no row can ever describe.
  const std::uint64_t frames = block.frame_count();
  const auto max_position = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (block.start_frame > max_position || frames > max_position - block.start_frame) {
    return std::unexpected(
        engine::EngineError::Storage{std::string(database::kIntegralConversionText)});
  }
  // One buffer per writing thread: a block is encoded into it in one pass, with no allocation
  // and no clearing once it has grown to a block's size.
  thread_local std::string bytes;
  if (auto encoded = journal::encode_pcm_journal_into(block, bytes); !encoded) return encoded;

  auto& registry = *storage.media_registry();
  // The claim keeps a purge away while the block is written; whether the recording still takes
  // media is checked once, before the block becomes visible under its final name.
  media::MediaClaim claim = registry.claim(recording_id);
  auto& fs = storage.file_system();
  const auto final_path = *work_dir / journal::block_file_name(block.start_frame);
  auto staging_path = final_path;
  staging_path.replace_extension(kStagingExtension);
  HeldLock file_lock(registry.file_lock(final_path));
  if (auto written = media_files::write_durably(fs, staging_path, bytes); !written) {
    // The block is not journaled, and on a full disk its part-written file holds room the
    // recording's end needs.
    (void)media_files::remove_file_if_exists(fs, staging_path);
    return written;
  }

  HeldLock media_lock(registry.owner_lock(recording_id));
  if (auto writable = storage.with_connection(
          [&](database::Connection& conn) { return ensure_media_writable(conn, recording_id); });
      !writable) {
    (void)media_files::remove_file_if_exists(fs, staging_path);
    return writable;
  }
  // The staging file was synced as it was written; the rename and its folder remain.
  if (auto moved = media_files::rename_synced_durably(fs, staging_path, final_path); !moved) {
    return moved;
  }
  return storage.with_connection([&](database::Connection& conn) {
    return store_execute(
        conn, kInsertSql,
        {recording_id, block.start_frame, block.start_frame + frames, final_path.string()});
  });
}

StoreResult<bool> read_journal_from(Storage& storage, std::string_view recording_id,
                                    std::uint64_t position, PcmBlock& block) {
  // Positions beyond what a row can hold find no block (and must not wrap the bound).
  const auto max_position = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (position >= max_position) return false;
  const auto earliest_start =
      static_cast<std::int64_t>(position) - static_cast<std::int64_t>(journal::kMaxFrames);
  auto path = storage.with_connection([&](database::Connection& conn) {
    return store_value_if_any<std::string>(conn, kBlockAtSql,
                                           {recording_id, position, earliest_start});
  });
  if (!path) return std::unexpected(std::move(path.error()));
  if (!*path) return false;
  // One file buffer per reading thread, kept at a block's size.
  thread_local std::string bytes;
  {
    HeldLock file_lock(storage.media_registry()->file_lock(**path));
    if (auto read = journal::read_pcm_journal_into(storage.file_system(), **path, bytes, block);
        !read) {
      return std::unexpected(std::move(read.error()));
    }
  }
  if (block.start_frame <= position && position - block.start_frame < block.frame_count()) {
    // Reading a journal back asks for whole blocks; only a resumed read needs a cut.
    if (block.start_frame != position) block.drop_before(position);
    return true;
  }
  return std::unexpected(
      engine::EngineError::Storage{std::string(kRecoveryGapPrefix) + std::to_string(position)});
}

StoreResult<std::optional<PcmBlock>> read_journal_from(Storage& storage,
                                                       std::string_view recording_id,
                                                       std::uint64_t position) {
  PcmBlock block;
  auto found = read_journal_from(storage, recording_id, position, block);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<PcmBlock>();
  return std::optional<PcmBlock>(std::move(block));
}

StoreResult<std::optional<std::uint64_t>> journal_start(Storage& storage,
                                                        std::string_view recording_id) {
  return storage.with_connection([&](database::Connection& conn) {
    return store_value<std::optional<std::uint64_t>>(conn, kStartSql, {recording_id});
  });
}

StoreResult<std::uint64_t> journal_end(Storage& storage, std::string_view recording_id) {
  return storage.with_connection([&](database::Connection& conn) {
    return store_value<std::uint64_t>(conn, kEndSql, {recording_id});
  });
}

StoreResult<void> index_journal(Storage& storage, std::string_view recording_id) {
  auto work_dir = recording_work_dir(storage, recording_id);
  if (!work_dir) return std::unexpected(std::move(work_dir.error()));
  auto& fs = storage.file_system();
  auto there = fs.exists(*work_dir);
  if (!there || !*there) return {};

  auto names = fs.list_dir(*work_dir);
  if (!names) return std::unexpected(std::move(names.error()));
  // Files are read before the connection is taken, and the rows go in as one transaction. A
  // damaged block ends the listing; the rows of the blocks before it are still added.
  struct Row {
    std::uint64_t start;
    std::uint64_t end;
    std::string path;
  };
  std::vector<Row> rows;
  StoreResult<void> damaged;
  for (const std::string& name : *names) {
    const std::filesystem::path path = *work_dir / name;
    if (!name.starts_with(kBlockPrefix) || path.extension() != ".bin") continue;
    auto block = journal::read_pcm_journal(fs, path);
    if (!block) {
      damaged = std::unexpected(std::move(block.error()));
      break;
    }
    rows.push_back({block->start_frame, block->start_frame + block->frame_count(), path.string()});
  }
  if (rows.empty()) return damaged;
  auto indexed = storage.with_connection([&](database::Connection& conn) -> StoreResult<void> {
    auto tx = stored(database::Transaction::begin(conn));
    if (!tx) return std::unexpected(std::move(tx.error()));
    for (const Row& row : rows) {
      if (auto inserted =
              store_execute(conn, kIndexSql, {recording_id, row.start, row.end, row.path});
          !inserted) {
        return inserted;
      }
    }
    return stored(tx->commit());
  });
  if (!indexed) return indexed;
  return damaged;
}

StoreResult<void> prune_journal(Storage& storage, std::string_view recording_id,
                                std::uint64_t position) {
  std::vector<std::string> doomed;
  auto deleted = storage.with_connection([&](database::Connection& conn) -> StoreResult<void> {
    auto tx = stored(database::Transaction::begin(conn));
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto paths = query_columns<std::string>(conn, kPrunableSql, {recording_id, position});
    if (!paths) return std::unexpected(std::move(paths.error()));
    for (auto& path : *paths) {
      // A block someone is reading stays, row and file, for a later prune.
      if (storage.media_registry()->path_leased(path)) continue;
      if (auto removed = store_execute(conn, kDeleteBlockSql, {recording_id, path}); !removed) {
        return removed;
      }
      doomed.push_back(std::move(path));
    }
    return stored(tx->commit());
  });
  if (!deleted) return deleted;
  for (const auto& path : doomed) {
    HeldLock file_lock(storage.media_registry()->file_lock(path));
    if (auto removed = media_files::remove_file_if_exists(storage.file_system(), path); !removed) {
      return removed;
    }
  }
  return {};
}

}  // namespace pellix::storage
