#include "storage/checkpoint_hold.h"

#include "database/sqlite.h"

namespace pellix::storage {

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
  // SQLite's own mark (pages of the log), which the library otherwise keeps; set again first, so
  // that a checkpoint that fails leaves the next commits to copy the log.
  return storage.with_connection(
      [](database::Connection& conn) -> std::expected<void, engine::EngineError> {
        if (auto copied = conn.execute_batch(
                "PRAGMA wal_autocheckpoint=1000; PRAGMA wal_checkpoint(PASSIVE)");
            !copied) {
          return std::unexpected(engine::storage_failure(copied.error()));
        }
        return {};
      });
}

}  // namespace pellix::storage
