#include "storage/checkpoint_hold.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "database/sqlite.h"

namespace pellix::storage {
namespace {

// SQLite's own mark, in pages of the log, which the library otherwise keeps.
constexpr std::int64_t kCheckpointMarkPages = 1000;
// What each page of the log carries besides the page.
constexpr std::int64_t kLogFrameHeaderBytes = 24;

}  // namespace

std::expected<void, engine::EngineError> hold_checkpoints(Storage& storage) {
  return storage.with_connection(
      [](database::Connection& conn) -> std::expected<void, engine::EngineError> {
        if (auto held = conn.execute_batch("PRAGMA wal_autocheckpoint=0"); !held) {
          return std::unexpected(engine::storage_failure(held.error()));
        }
        return {};
      });
}

std::expected<void, engine::EngineError> release_checkpoints(Storage& storage) {
  // The log's file only grows until a checkpoint starts it over, and none did while they were
  // held: its size tells whether the writes reached the mark, past which a commit would have
  // copied them. A short log is left to the commits after, as always.
  std::error_code unknown;
  const auto log_bytes = std::filesystem::file_size(
      storage.data_dir() / (std::string(kDatabaseFileName) + "-wal"), unknown);
  auto long_log = storage.with_connection(
      [&](database::Connection& conn) -> std::expected<bool, engine::EngineError> {
        // Set again first, so that a copy that fails leaves the next commits to copy the log.
        if (auto set = conn.execute_batch("PRAGMA wal_autocheckpoint=" +
                                          std::to_string(kCheckpointMarkPages));
            !set) {
          return std::unexpected(engine::storage_failure(set.error()));
        }
        auto page_bytes = conn.query_value<std::int64_t>("PRAGMA page_size");
        if (!page_bytes) return std::unexpected(engine::storage_failure(page_bytes.error()));
        return !unknown && static_cast<std::int64_t>(log_bytes) >=
                               kCheckpointMarkPages * (*page_bytes + kLogFrameHeaderBytes);
      });
  if (!long_log) return std::unexpected(std::move(long_log.error()));
  // Tens of megabytes after a long queue's recovery: the open need not wait for their copy.
  if (*long_log) storage.copy_log_in_background();
  return {};
}

}  // namespace pellix::storage
