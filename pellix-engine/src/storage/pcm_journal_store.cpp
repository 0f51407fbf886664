#include "storage/pcm_journal_store.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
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
constexpr std::string_view kBlockAtSql =
    "SELECT path FROM journal WHERE recording_id=?1 AND end>?2 ORDER BY start LIMIT 1";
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
  auto claim = claim_recording_media(storage, recording_id);
  if (!claim) return std::unexpected(std::move(claim.error()));
  auto bytes = journal::encode_pcm_journal(block);
  if (!bytes) return std::unexpected(std::move(bytes.error()));

  const auto final_path = *work_dir / journal::block_file_name(block.start_frame);
  auto staging_path = final_path;
  staging_path.replace_extension(kStagingExtension);
  auto& registry = *storage.media_registry();
  HeldLock file_lock(registry.file_lock(final_path));
  if (auto written = media_files::write_durably(staging_path, *bytes); !written) return written;

  HeldLock media_lock(registry.owner_lock(recording_id));
  if (auto writable = storage.with_connection(
          [&](database::Connection& conn) { return ensure_media_writable(conn, recording_id); });
      !writable) {
    return writable;
  }
  auto moved = media_files::rename_durably(staging_path, final_path);
  if (!moved) return std::unexpected(std::move(moved.error()));
  return storage.with_connection([&](database::Connection& conn) {
    return store_execute(
        conn, kInsertSql,
        {recording_id, block.start_frame, block.start_frame + frames, final_path.string()});
  });
}

StoreResult<std::optional<PcmBlock>> read_journal_from(Storage& storage,
                                                       std::string_view recording_id,
                                                       std::uint64_t position) {
  auto path = storage.with_connection([&](database::Connection& conn) {
    return store_value_if_any<std::string>(conn, kBlockAtSql, {recording_id, position});
  });
  if (!path) return std::unexpected(std::move(path.error()));
  if (!*path) return std::optional<PcmBlock>();
  HeldLock file_lock(storage.media_registry()->file_lock(**path));
  auto block = journal::read_pcm_journal(**path);
  if (!block) return std::unexpected(std::move(block.error()));
  if (block->start_frame <= position && position - block->start_frame < block->frame_count()) {
    return std::optional<PcmBlock>(block->from_frame(position));
  }
  return std::unexpected(
      engine::EngineError::Storage{std::string(kRecoveryGapPrefix) + std::to_string(position)});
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
  struct stat info {};
  if (::stat(work_dir->c_str(), &info) != 0) return {};

  std::error_code error;
  std::filesystem::directory_iterator entries(*work_dir, error);
  if (error) return std::unexpected(engine::storage_failure(error));
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const auto& path = entries->path();
    const std::string name = path.filename().string();
    if (!name.starts_with(kBlockPrefix) || path.extension() != ".bin") continue;
    auto block = journal::read_pcm_journal(path);
    if (!block) return std::unexpected(std::move(block.error()));
    if (auto indexed = storage.with_connection([&](database::Connection& conn) {
          return store_execute(conn, kIndexSql,
                               {recording_id, block->start_frame,
                                block->start_frame + block->frame_count(), path.string()});
        });
        !indexed) {
      return indexed;
    }
  }
  if (error) return std::unexpected(engine::storage_failure(error));
  return {};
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
    if (auto removed = media_files::remove_file_if_exists(path); !removed) return removed;
  }
  return {};
}

}  // namespace pellix::storage
