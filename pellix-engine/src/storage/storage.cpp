#include "storage/storage.h"

#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "database/migrate.h"
#include "media/media_files.h"
#include "records/capture_records.h"
#include "records/codec.h"
#include "records/utf8.h"
#include "storage/capture_item_digest.h"
#include "storage/kept_audio_job_heads.h"
#include "storage/queries.h"

namespace pellix::storage {
namespace {

using engine::EngineError;

// Only the items the open reads: an item without a parent registers nothing.
const std::string kLinkedBodiesSql = "SELECT id,body,rowid FROM capture_items WHERE " +
                                     std::string(capture::store::kItemsOpenReadsCondition);
// The parent a damaged body still names, when the body is JSON at all.
constexpr std::string_view kSalvagedParentSql =
    "SELECT json_extract(body,'$.parent_id') FROM capture_items WHERE rowid=?1 AND "
    "json_valid(body)";
constexpr std::string_view kCaptureItemsTable = "capture_items";
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// SQLite gives a database it creates 0644 and its WAL and shared-memory files the mode of the
// database; an empty file made here first (an empty file is a new database) keeps all three
// private.
std::expected<void, EngineError> create_private_database_file(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, media_files::kFileMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(engine::library_failure_from_errno(errno));
  ::close(fd);
  return {};
}

// The database file as the open finds it: a missing or empty file is a new database.
enum class DatabaseFile { Missing, Empty, Present };

std::expected<DatabaseFile, EngineError> database_file(media::FileSystem& fs,
                                                       const std::filesystem::path& path) {
  auto there = fs.exists(path);
  if (!there) return std::unexpected(std::move(there.error()));
  if (!*there) return DatabaseFile::Missing;
  auto size = fs.file_size(path);
  if (!size) {
    // A folder in the file's place: nothing SQLite could open, and nothing the open may replace.
    std::error_code ignored;
    if (std::filesystem::is_directory(path, ignored)) {
      return std::unexpected(EngineError::Storage{std::string(engine::kDatabaseUnopenableText)});
    }
    return std::unexpected(std::move(size.error()));
  }
  return *size == 0 ? DatabaseFile::Empty : DatabaseFile::Present;
}

// Whether either media folder holds an entry: the trace of a library that had a database.
std::expected<bool, EngineError> holds_media(media::FileSystem& fs,
                                             const std::filesystem::path& data_dir) {
  for (std::string_view folder : {kRecordingsFolderName, kCapturesFolderName}) {
    const auto path = data_dir / folder;
    auto there = fs.exists(path);
    if (!there) return std::unexpected(std::move(there.error()));
    if (!*there) continue;
    auto names = fs.list_dir(path);
    if (!names) return std::unexpected(std::move(names.error()));
    if (!names->empty()) return true;
  }
  return false;
}

struct CheckedDatabase {
  database::Connection connection;
  std::uint32_t revision = 0;
};

// Opens the database and checks it against the migration catalogue, writing nothing: a database
// the check refuses stays as it was, journal mode included.
std::expected<CheckedDatabase, EngineError> open_checked(const std::filesystem::path& path) {
  auto conn = database::Connection::open(path.string(), kOpenFlags);
  if (!conn) return std::unexpected(engine::storage_failure(conn.error()));
  // SQLite opens a file it may not write for reading alone: the library would open and then
  // refuse every change. It is refused here, before the first read makes the journal's files.
  if (sqlite3_db_readonly(conn->handle(), "main") == 1) {
    return std::unexpected(EngineError::Storage{std::string(engine::kLibraryReadOnlyText)});
  }
  conn->set_busy_timeout(kBusyTimeout);
  auto revision = database::check(*conn);
  if (!revision) return std::unexpected(engine::storage_failure(revision.error()));
  return CheckedDatabase{std::move(*conn), *revision};
}

// The settings every store relies on, then the schema brought to the latest revision. The
// first statement that writes to the file is here, after every check passed.
std::expected<void, EngineError> prepare_database(CheckedDatabase& db) {
  // Reads map the database file (up to 256 MiB of it) rather than copying every page through a
  // read call into the connection's cache: the listings a start makes over a library of
  // thousands of items read it in a fraction of the time, and no second copy of it stays resident.
  if (auto set = db.connection.execute_batch(
          "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; "
          "PRAGMA cache_size=-32768; PRAGMA mmap_size=268435456;");
      !set) {
    return std::unexpected(engine::storage_failure(set.error()));
  }
  if (auto migrated = database::migrate_checked(db.connection, db.revision); !migrated) {
    return std::unexpected(engine::storage_failure(migrated.error()));
  }
  return {};
}

// A capture item with a parent belongs to it; the media registry must know that from the start,
// before any claim or lease names the child.
//
// Only the items linked to a parent (or whose bodies may not be readable) are read, through
// their index, straight out of SQLite's buffers, and of each body only the two fields the
// registry needs are taken, by a validating JSON parser that builds no item: the open stays fast
// however many items the library holds. A body the quick read does not understand goes to the
// whole reader. One the whole reader refuses is left out and reported, never a reason to keep
// the library shut; when it is still JSON naming a parent, its row is registered under that
// parent all the same, so that the locks of its recording stay those of its capture.
std::expected<std::vector<DamagedRow>, EngineError> register_capture_parents(
    database::Connection& conn, media::MediaRegistry& registry) {
  std::vector<DamagedRow> damaged;
  simdjson::dom::parser parser;
  auto walked = conn.query_each(kLinkedBodiesSql, {}, [&](const database::Row& row)
                                                        -> database::DbResult<void> {
    const std::string_view body = row.bytes(1);
    if (auto digest = capture::store::digest_capture_item(parser, body)) {
      if (digest->parent_id) registry.register_owner(digest->id, *digest->parent_id);
      return {};
    }
    auto item = storage::readable_record<records::CaptureItem>(row, 1);
    if (item) {
      if (item->parent_id) registry.register_owner(item->id, *item->parent_id);
      return {};
    }
    const std::string_view id = row.bytes(0);
    damaged.push_back({std::string(kCaptureItemsTable), printable_text(id), item.error()});
    auto rowid = row.get<std::int64_t>(2);
    if (!rowid) return std::unexpected(std::move(rowid.error()));
    auto parent = conn.query_row(kSalvagedParentSql, {*rowid}, [](const database::Row& salvaged) {
      return database::DbResult<std::optional<std::string>>(
          salvaged.get<std::optional<std::string>>(0).value_or(std::nullopt));
    });
    if (!parent && parent.error().kind != database::DbErrorKind::NoRows) {
      return std::unexpected(std::move(parent.error()));
    }
    if (parent && *parent && records::is_valid_utf8(id)) registry.register_owner(id, **parent);
    return {};
  });
  if (!walked) return std::unexpected(engine::storage_failure(walked.error()));
  return damaged;
}

}  // namespace

Storage::Storage(std::filesystem::path data_dir, std::shared_ptr<media::FileSystem> file_system,
                 std::shared_ptr<media::MediaRegistry> registry, jobs::WorkSignal signal,
                 database::Connection connection, LibraryLock lock,
                 const std::vector<DamagedRow>& damaged)
    : data_dir_(std::move(data_dir)),
      file_system_(std::move(file_system)),
      media_registry_(std::move(registry)),
      work_signal_(std::move(signal)),
      space_reserve_(file_system_, data_dir_ / kSpaceReserveFileName),
      lock_file_(std::move(lock)),
      kept_audio_job_heads_(std::make_unique<planning::store::KeptAudioJobHeads>()),
      connection_(std::move(connection)) {
  for (const DamagedRow& row : damaged) damaged_rows_.report(row.table, row.id, row.reason);
}

namespace {

// Joins the log copier, if one was started, holding `mutex` only to take it.
void join_log_copier(std::mutex& mutex, std::thread& copier) {
  std::thread running;
  {
    std::lock_guard guard(mutex);
    running.swap(copier);
  }
  if (running.joinable()) running.join();
}

}  // namespace

Storage::~Storage() { join_log_copier(log_copier_mutex_, log_copier_); }

planning::store::KeptAudioJobHeads& Storage::kept_audio_job_heads(
    [[maybe_unused]] database::Connection& held) {
  assert(&held == &connection_);
  return *kept_audio_job_heads_;
}

void Storage::copy_log_in_background() {
  std::lock_guard guard(log_copier_mutex_);
  if (closed_.load()) return;
  if (log_copier_.joinable()) log_copier_.join();
  log_copier_ = std::thread([path = (data_dir_ / kDatabaseFileName).string()] {
    auto conn = database::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!conn) return;
    conn->set_busy_timeout(kBusyTimeout);
    (void)conn->execute_batch("PRAGMA wal_checkpoint(PASSIVE)");
  });
}

std::expected<void, EngineError> Storage::check_open() const {
  if (closed_.load()) return std::unexpected(EngineError::Closed{});
  return {};
}

bool Storage::holds_lock() const {
  std::lock_guard lock(lock_file_mutex_);
  return lock_file_.has_value();
}

std::expected<std::shared_ptr<Storage>, EngineError> open(
    std::filesystem::path data_dir, records::AppEnvironment environment,
    std::shared_ptr<media::FileSystem> file_system) {
  if (data_dir.empty() || !data_dir.native().starts_with('/')) {
    return std::unexpected(EngineError::InvalidInput{std::string(kAbsoluteDirectoryText)});
  }
  if (!file_system) file_system = media::posix_file_system(data_dir);
  if (auto created = media_files::create_dirs(*file_system, data_dir); !created) {
    return std::unexpected(created.error());
  }
  // From here on every early return drops `lock`, which releases the directory again.
  auto lock = LibraryLock::acquire(data_dir);
  if (!lock) return std::unexpected(lock.error());
  // Everything is checked before anything is written: a refused open leaves the library as it
  // found it.
  auto claim = check_environment(environment, data_dir, *file_system);
  if (!claim) return std::unexpected(claim.error());
  const std::filesystem::path database_path = data_dir / kDatabaseFileName;
  auto file = database_file(*file_system, database_path);
  if (!file) return std::unexpected(file.error());
  if (*file != DatabaseFile::Present) {
    auto media = holds_media(*file_system, data_dir);
    if (!media) return std::unexpected(media.error());
    if (*media) {
      return std::unexpected(EngineError::Storage{std::string(engine::kDatabaseMissingText)});
    }
  }
  std::optional<CheckedDatabase> db;
  if (*file != DatabaseFile::Missing) {
    auto checked = open_checked(database_path);
    if (!checked) return std::unexpected(checked.error());
    db.emplace(std::move(*checked));
  }
  // The environment file before a new database: a first open cut short between the two leaves
  // a directory its environment may still claim.
  if (auto claimed = claim_environment(*claim, environment, data_dir, *file_system); !claimed) {
    return std::unexpected(claimed.error());
  }
  if (!db) {
    if (auto created = create_private_database_file(database_path); !created) {
      return std::unexpected(created.error());
    }
    auto checked = open_checked(database_path);
    if (!checked) return std::unexpected(checked.error());
    db.emplace(std::move(*checked));
  }
  if (auto prepared = prepare_database(*db); !prepared) return std::unexpected(prepared.error());

  jobs::WorkSignal signal;
  auto registry = media::MediaRegistry::create(signal);
  auto damaged = register_capture_parents(db->connection, *registry);
  if (!damaged) return std::unexpected(damaged.error());
  std::shared_ptr<Storage> storage(
      new Storage(std::move(data_dir), std::move(file_system), std::move(registry),
                  std::move(signal), std::move(db->connection), std::move(*lock), *damaged));
  storage->space_reserve().keep();
  return storage;
}

void close(Storage& storage) {
  {
    // Waits for the store operation in progress, if any; none starts afterwards.
    std::lock_guard guard(storage.connection_mutex_);
    storage.closed_.store(true);
  }
  join_log_copier(storage.log_copier_mutex_, storage.log_copier_);
  std::optional<LibraryLock> taken;
  {
    std::lock_guard guard(storage.lock_file_mutex_);
    taken.swap(storage.lock_file_);
  }
  if (taken) taken->release();
}

}  // namespace pellix::storage
