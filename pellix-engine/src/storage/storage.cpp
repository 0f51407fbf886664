#include "storage/storage.h"

#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "database/migrate.h"
#include "media/media_files.h"
#include "records/capture_records.h"
#include "records/codec.h"

namespace pellix::storage {
namespace {

using engine::EngineError;

constexpr std::string_view kLiveBodiesSql = "SELECT body FROM capture_items WHERE deleted=0";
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
  if (fd < 0) return std::unexpected(engine::storage_failure_from_errno(errno));
  ::close(fd);
  return {};
}

std::expected<database::Connection, EngineError> open_database(
    const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kDatabaseFileName;
  if (auto created = create_private_database_file(path); !created) {
    return std::unexpected(created.error());
  }
  auto conn = database::Connection::open(path.string(), kOpenFlags);
  if (!conn) return std::unexpected(engine::storage_failure(conn.error()));
  conn->set_busy_timeout(kBusyTimeout);
  if (auto set = conn->execute_batch(
          "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;");
      !set) {
    return std::unexpected(engine::storage_failure(set.error()));
  }
  if (auto migrated = database::migrate(*conn); !migrated) {
    return std::unexpected(engine::storage_failure(migrated.error()));
  }
  return std::move(*conn);
}

// The whole reader's verdict on one body: its failure, or the item.
std::expected<records::CaptureItem, EngineError> read_capture_item(std::string_view body) {
  auto item = records::read_json<records::CaptureItem>(body);
  if (!item) return std::unexpected(engine::storage_failure(item.error()));
  return std::move(*item);
}

// What the registry needs of an item: its id and its parent, if any.
struct Ownership {
  std::string_view id;
  std::optional<std::string_view> parent;
};

// The id and parent of a body that is valid JSON with both as text (or no parent); none for
// anything else, which the whole reader then judges. The views live as long as the parse.
std::optional<Ownership> quick_ownership(simdjson::dom::parser& parser, std::string_view body) {
  simdjson::dom::object object;
  if (parser.parse(body.data(), body.size()).get_object().get(object) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  std::optional<std::string_view> id;
  Ownership owned;
  for (const auto field : object) {
    if (field.key == "id") {
      std::string_view text;
      if (field.value.get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
      id = text;
    } else if (field.key == "parent_id" && !field.value.is_null()) {
      std::string_view text;
      if (field.value.get_string().get(text) != simdjson::SUCCESS) return std::nullopt;
      owned.parent = text;
    }
  }
  if (!id) return std::nullopt;
  owned.id = *id;
  return owned;
}

// A capture item with a parent belongs to it; the media registry must know that from the start,
// before any claim or lease names the child. One damaged live item fails the whole open.
//
// Rows are streamed straight out of SQLite's buffers, and of each body only the two fields the
// registry needs are taken, by a validating JSON parser that builds no item: the open stays fast
// however many items the library holds. A body the quick read does not understand goes to the
// whole reader, whose message fails the open.
std::expected<void, EngineError> register_capture_parents(database::Connection& conn,
                                                          media::MediaRegistry& registry) {
  sqlite3* db = conn.handle();
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, kLiveBodiesSql.data(), static_cast<int>(kLiveBodiesSql.size()), &raw,
                         nullptr) != SQLITE_OK) {
    return std::unexpected(EngineError::Storage{sqlite3_errmsg(db)});
  }
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  simdjson::dom::parser parser;
  for (;;) {
    const int stepped = sqlite3_step(raw);
    if (stepped == SQLITE_DONE) return {};
    if (stepped != SQLITE_ROW) return std::unexpected(EngineError::Storage{sqlite3_errmsg(db)});
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    const std::string_view body(text != nullptr ? text : "",
                                static_cast<std::size_t>(sqlite3_column_bytes(raw, 0)));
    if (auto owned = quick_ownership(parser, body)) {
      if (owned->parent) registry.register_owner(owned->id, *owned->parent);
      continue;
    }
    auto item = read_capture_item(body);
    if (!item) return std::unexpected(std::move(item.error()));
    if (item->parent_id) registry.register_owner(item->id, *item->parent_id);
  }
}

}  // namespace

Storage::Storage(std::filesystem::path data_dir, std::shared_ptr<media::FileSystem> file_system,
                 std::shared_ptr<media::MediaRegistry> registry, jobs::WorkSignal signal,
                 database::Connection connection, LibraryLock lock)
    : data_dir_(std::move(data_dir)),
      file_system_(std::move(file_system)),
      media_registry_(std::move(registry)),
      work_signal_(std::move(signal)),
      lock_file_(std::move(lock)),
      connection_(std::move(connection)) {}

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
  if (auto checked = check_environment(environment, data_dir, *file_system); !checked) {
    return std::unexpected(checked.error());
  }
  auto conn = open_database(data_dir);
  if (!conn) return std::unexpected(conn.error());

  jobs::WorkSignal signal;
  auto registry = media::MediaRegistry::create(signal);
  if (auto registered = register_capture_parents(*conn, *registry); !registered) {
    return std::unexpected(registered.error());
  }
  return std::shared_ptr<Storage>(new Storage(std::move(data_dir), std::move(file_system),
                                              std::move(registry), std::move(signal),
                                              std::move(*conn), std::move(*lock)));
}

void close(Storage& storage) {
  {
    // Waits for the store operation in progress, if any; none starts afterwards.
    std::lock_guard guard(storage.connection_mutex_);
    storage.closed_.store(true);
  }
  std::optional<LibraryLock> taken;
  {
    std::lock_guard guard(storage.lock_file_mutex_);
    taken.swap(storage.lock_file_);
  }
  if (taken) taken->release();
}

}  // namespace pellix::storage
