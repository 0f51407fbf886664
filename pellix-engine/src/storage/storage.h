#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/engine_error.h"
#include "base/work_signal.h"
#include "database/sqlite.h"
#include "media/file_system.h"
#include "media/media_registry.h"
#include "records/app_environment.h"
#include "storage/damaged_rows.h"
#include "storage/library_environment.h"
#include "storage/library_lock.h"
#include "storage/space_reserve.h"

namespace pellix::planning::store {
class KeptAudioJobHeads;
}

namespace pellix::storage {

inline constexpr std::string_view kDatabaseFileName = "recordings.sqlite3";
// The folders of the library's media: <data>/recordings/<id> and <data>/captures/<id>.
inline constexpr std::string_view kRecordingsFolderName = "recordings";
inline constexpr std::string_view kCapturesFolderName = "captures";
inline constexpr std::string_view kAbsoluteDirectoryText = "Absolute data directory required";
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// The open library: the data directory, the media registry and work signal made for it, the
// one SQLite connection behind its mutex (besides which only a copy of the write-ahead log into
// the database file ever opens one), and the directory lock. Every store of the engine
// works through the one Storage that open() returns; it is shared, hence the shared_ptr.
//
// While a Storage has not been closed its process holds the directory lock, the schema is at
// the catalogue's latest revision with the registered structure, and the environment file names
// the environment it was opened with.
class Storage {
 public:
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::shared_ptr<media::MediaRegistry>& media_registry() const { return media_registry_; }
  const jobs::WorkSignal& work_signal() const { return work_signal_; }
  // Every media file operation of the library goes through this.
  media::FileSystem& file_system() const { return *file_system_; }
  // The room kept for the writes that end a capture on a disk that filled up.
  SpaceReserve& space_reserve() const { return space_reserve_; }

  // Runs `fn(connection)` with the connection mutex held for exactly the call and returns its
  // result, a std::expected whose error an engine::EngineError converts to. The scope makes it
  // impossible to hold the mutex past the statement or to ask for it twice in one expression.
  // The mutex is not re-entrant: never call this from inside `fn`, and never do file I/O in it.
  //
  // Once close() has begun, `fn` is not run and the result is EngineError::Closed: after close()
  // returns, this Storage never touches the library again, so a second engine that takes the
  // directory is its only writer.
  template <class F>
  auto with_connection(F&& fn) -> std::invoke_result_t<F&, database::Connection&> {
    using Result = std::invoke_result_t<F&, database::Connection&>;
    static_assert(std::is_constructible_v<typename Result::error_type, engine::EngineError>,
                  "with_connection needs a result that can carry EngineError::Closed");
    std::lock_guard lock(connection_mutex_);
    if (closed_.load()) {
      return Result(std::unexpect, engine::EngineError::Closed{});
    }
    return fn(connection_);
  }

  // Closed once close() has begun; every store operation starts with this (or with_connection),
  // so a closed library is neither read nor written, files included.
  std::expected<void, engine::EngineError> check_open() const;

  // False once close() released the directory lock.
  bool holds_lock() const;

  // The rows listings left out because their stored text cannot be read.
  DamagedRows& damaged_rows() const { return damaged_rows_; }

  // The audio job heads kept beside the connection, reached with the connection in hand (so
  // from inside with_connection alone).
  planning::store::KeptAudioJobHeads& kept_audio_job_heads(database::Connection& held);

  // Copies the write-ahead log into the database file on a thread and a connection of their own
  // (a passive checkpoint: the library's connection reads and writes meanwhile, and a commit that
  // finds the log still long copies what is left, as always). A failure leaves that to the
  // commits. close() waits for the copy; a second call waits for the first. Nothing once closed.
  void copy_log_in_background();

  ~Storage();

 private:
  friend std::expected<std::shared_ptr<Storage>, engine::EngineError> open(
      std::filesystem::path data_dir, records::AppEnvironment environment,
      std::shared_ptr<media::FileSystem> file_system);
  friend void close(Storage& storage);

  Storage(std::filesystem::path data_dir, std::shared_ptr<media::FileSystem> file_system,
          std::shared_ptr<media::MediaRegistry> registry, jobs::WorkSignal signal,
          database::Connection connection, LibraryLock lock,
          const std::vector<DamagedRow>& damaged);

  const std::filesystem::path data_dir_;
  const std::shared_ptr<media::FileSystem> file_system_;
  const std::shared_ptr<media::MediaRegistry> media_registry_;
  const jobs::WorkSignal work_signal_;
  // Its own lock; reported to from any store operation, read by the engine.
  mutable DamagedRows damaged_rows_;
  mutable SpaceReserve space_reserve_;  // its own lock

  // Declared before the connection so that it is destroyed after it: the directory stays
  // locked until the database (and its write-ahead log) is closed.
  mutable std::mutex lock_file_mutex_;
  std::optional<LibraryLock> lock_file_;  // guarded by lock_file_mutex_

  std::mutex connection_mutex_;
  // Declared before the connection, whose change watch points into them, so that they outlive
  // it. Guarded by connection_mutex_.
  std::unique_ptr<planning::store::KeptAudioJobHeads> kept_audio_job_heads_;
  database::Connection connection_;  // guarded by connection_mutex_
  // Set under connection_mutex_, so a store operation that already holds the connection ends
  // before close() goes on; read without it by check_open().
  std::atomic<bool> closed_{false};

  // Joined by close() before the directory lock is released: no connection of this Storage
  // touches the library after close() returns.
  std::mutex log_copier_mutex_;
  std::thread log_copier_;  // guarded by log_copier_mutex_
};

// Opens the library in `data_dir` (absolute) for `environment`: creates the directory, takes
// its lock, checks the environment file and the database, and only once both are accepted
// writes anything: the environment file of a new library, then the database (WAL, full
// synchronous writes, foreign keys on, migrated and verified). Then it registers the parents of
// the live capture items with the media registry; an item whose body cannot be read is left
// out and reported (damaged_rows()). A refused open leaves the environment file and the
// database as they were. Any failure after the lock was taken releases it; nothing created is
// removed.
//
// Media and the environment file go through `file_system`, which must be confined to
// `data_dir`; none means the real one. Tests pass a fault-injecting one.
std::expected<std::shared_ptr<Storage>, engine::EngineError> open(
    std::filesystem::path data_dir, records::AppEnvironment environment,
    std::shared_ptr<media::FileSystem> file_system = nullptr);

// Closes the Storage for use, then releases the directory lock; a second call does nothing. It
// waits for a store operation that holds the connection to end; from then on every use of this
// Storage fails with EngineError::Closed. The database connection itself closes when the
// Storage is destroyed.
void close(Storage& storage);

}  // namespace pellix::storage
