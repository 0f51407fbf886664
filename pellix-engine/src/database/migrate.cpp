/*
 * Brings a library database up to the newest revision of a catalogue of migrations, or refuses one
 * it does not recognise. check() compares the catalogue's own hashes, then the user version, the
 * history table and the structure of the database; apply_from() turns foreign key enforcement off,
 * runs the pending migrations in one transaction and restores the setting. The history is verified
 * again under the write lock, so the revision found earlier just decides whether there is work. A
 * failure inside the transaction undoes the pending migrations together.
 */
#include "database/migrate.h"

#include <chrono>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "base/engine_error.h"
#include "database/schema.h"
#include "database/sha256.h"

namespace pellix::database {
namespace {

constexpr std::string_view kHistoryTable = "pellix_migrations";

DbError failure(std::string_view text) { return DbError{0, std::string(text)}; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_history_table(std::string_view table) {
  return equals_ignoring_ascii_case(table, kHistoryTable);
}

// Milliseconds since 1970-01-01 UTC, whole seconds × 1000 plus the nanoseconds ÷ 1,000,000.
DbResult<std::int64_t> now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  if (ns < 0) return std::unexpected(failure(kClockBeforeEpochText));
  return static_cast<std::int64_t>(ns / 1'000'000);
}

// Ends a failed migration transaction; SQLite may already have ended it on its own.
void roll_back_if_inside(Connection& conn) {
  // ROLLBACK outside a transaction is itself an error, hence the check. Its result is dropped so
  // that the caller reports the failure that came first.
  if (!conn.is_autocommit()) (void)conn.execute_batch("ROLLBACK");
}

DbResult<void> apply_inside(Connection& conn, std::span<const Migration> catalogue,
                            std::uint32_t latest) {
  auto current = verify_history(conn, catalogue, latest);
  if (!current) return std::unexpected(std::move(current.error()));
  schema::FingerprintMemo structures;
  for (const Migration& migration : catalogue) {
    if (migration.revision <= *current) continue;
    const bool initial = migration.revision == 1;
    conn.set_authorizer(
        [initial](const AuthContext& context) { return migration_authorizer(context, initial); });
    auto ran = conn.execute_batch(migration.sql);
    conn.clear_authorizer();
    if (!ran) return std::unexpected(std::move(ran.error()));
    // Autocommit being on again means that the transaction has ended, and the remaining steps
    // would be committed one by one.
    if (conn.is_autocommit()) return std::unexpected(failure(kEscapedTransactionText));

    auto structure = structures.fingerprint(conn);
    if (!structure) return std::unexpected(std::move(structure.error()));
    if (*structure != migration.schema_sha256) {
      return std::unexpected(failure(kUnexpectedStructureText));
    }
    auto applied_at = now_ms();
    if (!applied_at) return std::unexpected(std::move(applied_at.error()));
    auto recorded = conn.execute(
        "INSERT INTO pellix_migrations(revision,id,sha256,applied_at_ms) VALUES(?1,?2,?3,?4)",
        {migration.revision, migration.id, migration.sha256, *applied_at});
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    auto versioned =
        conn.execute_batch("PRAGMA user_version=" + std::to_string(migration.revision));
    if (!versioned) return std::unexpected(std::move(versioned.error()));
  }
  auto violations = conn.query_map("PRAGMA foreign_key_check", {},
                                   [](const Row&) -> DbResult<bool> { return true; });
  if (!violations) return std::unexpected(std::move(violations.error()));
  if (!violations->empty()) return std::unexpected(failure(kForeignKeyViolationText));
  return {};
}

}  // namespace

// SQLite asks this while it compiles a statement, and a denial makes the compilation fail. Where
// the table name stands depends on the action: arg1 for inserts, updates, deletes and table
// creation or removal, arg2 for indexes, triggers and ALTER TABLE, where arg1 holds something
// else. Revision 1 may create the history table and indexes on it; filling it is left to
// apply_inside().
Authorization migration_authorizer(const AuthContext& context, bool initial_revision) {
  switch (context.action) {
    case SQLITE_CREATE_TABLE:
      return !initial_revision && is_history_table(context.arg1) ? Authorization::kDeny
                                                                 : Authorization::kAllow;
    case SQLITE_CREATE_INDEX:
      return !initial_revision && is_history_table(context.arg2) ? Authorization::kDeny
                                                                 : Authorization::kAllow;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE:
    case SQLITE_DROP_TABLE:
      return is_history_table(context.arg1) ? Authorization::kDeny : Authorization::kAllow;
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_DROP_INDEX:
    case SQLITE_ALTER_TABLE:
      return is_history_table(context.arg2) ? Authorization::kDeny : Authorization::kAllow;
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_PRAGMA:
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_CREATE_VTABLE:
      return Authorization::kDeny;
    case SQLITE_FUNCTION:
      for (std::string_view refused : {"readfile", "writefile", "load_extension"}) {
        if (equals_ignoring_ascii_case(context.arg2, refused)) return Authorization::kDeny;
      }
      return Authorization::kAllow;
    default:
      return Authorization::kAllow;
  }
}

// Returns the revision the database is at, 0 for one without any objects. It relies on
// catalogue[i] holding revision i + 1: with user version 2, two history rows are compared with
// catalogue[0] and catalogue[1], and the structure with catalogue[1].
DbResult<std::uint32_t> verify_history(Connection& conn, std::span<const Migration> catalogue,
                                       std::uint32_t latest) {
  auto user_version = conn.query_value<std::int64_t>("PRAGMA user_version");
  if (!user_version) return std::unexpected(std::move(user_version.error()));
  // Compared unsigned, so that a negative user version counts as newer too.
  if (static_cast<std::uint64_t>(*user_version) > latest) {
    return std::unexpected(failure(kNewerRevisionText));
  }
  const auto revision = static_cast<std::uint32_t>(*user_version);

  auto objects = schema::objects(conn);
  if (!objects) return std::unexpected(std::move(objects.error()));
  if (objects->empty()) {
    if (revision != 0) return std::unexpected(failure(kEmptyWithRevisionText));
    return 0u;
  }
  const bool managed = std::any_of(objects->begin(), objects->end(), [](const auto& object) {
    return object.type == "table" && object.name == kHistoryTable;
  });
  if (!managed) return std::unexpected(failure(kUnmanagedText));

  using HistoryRow = std::tuple<std::uint32_t, std::string, std::string, std::int64_t>;
  auto history = conn.query_map(
      "SELECT revision,id,sha256,applied_at_ms FROM pellix_migrations ORDER BY revision", {},
      [](const Row& row) {
        return row.get_all<std::uint32_t, std::string, std::string, std::int64_t>();
      });
  if (!history) return std::unexpected(std::move(history.error()));
  // Revisions count from 1, so there must be as many rows as the revision says. This also keeps
  // the index below within the catalogue.
  if (revision == 0 || history->size() != revision) {
    return std::unexpected(failure(kHistoryDisagreesText));
  }
  for (std::size_t i = 0; i < history->size(); ++i) {
    const HistoryRow& row = (*history)[i];
    const Migration& entry = catalogue[i];
    if (std::get<0>(row) != entry.revision || std::get<1>(row) != entry.id ||
        std::get<2>(row) != entry.sha256 || std::get<3>(row) < 0) {
      return std::unexpected(failure(kHistoryModifiedText));
    }
  }
  if (schema::fingerprint_of(*objects) != catalogue[revision - 1].schema_sha256) {
    return std::unexpected(failure(kStructureDiffersText));
  }
  return revision;
}

DbResult<void> apply_pending(Connection& conn, std::span<const Migration> catalogue,
                             std::uint32_t latest) {
  // IMMEDIATE takes the write lock now, so the revision verified inside cannot move.
  if (auto begun = conn.execute_batch("BEGIN IMMEDIATE"); !begun) return begun;
  if (auto applied = apply_inside(conn, catalogue, latest); !applied) {
    roll_back_if_inside(conn);
    return applied;
  }
  auto committed = conn.execute_batch("COMMIT");
  // A COMMIT that fails, for instance on a busy database, can leave the transaction open.
  if (!committed) roll_back_if_inside(conn);
  return committed;
}

DbResult<void> migrate(Connection& conn) { return migrate(conn, migrations()); }

namespace {

std::unexpected<DbError> migration_failure(const DbError& cause) {
  // A full disk, a damaged file or one that cannot be opened or written keeps its one text,
  // which the window knows by it and says in its own language; the migration adds nothing the
  // user could act on.
  if (engine::is_library_condition_text(cause.message)) return std::unexpected(cause);
  std::string message(kMigrationPrefix);
  message += cause.message;
  return std::unexpected(DbError{cause.code, std::move(message)});
}

std::uint32_t latest_of(std::span<const Migration> catalogue) {
  return catalogue.empty() ? 0 : catalogue.back().revision;
}

DbResult<void> apply_from(Connection& conn, std::span<const Migration> catalogue,
                          std::uint32_t current) {
  const std::uint32_t latest = latest_of(catalogue);
  if (current == latest) return {};
  // SQLite ignores a change of foreign_keys inside a transaction, so the setting is read and
  // switched before BEGIN and put back once the transaction has ended.
  auto foreign_keys = conn.query_value<bool>("PRAGMA foreign_keys");
  if (!foreign_keys) return migration_failure(foreign_keys.error());
  // Migrations rebuild tables; enforcement stays off while they run and is checked as a whole
  // (foreign_key_check) before the commit.
  if (auto off = conn.execute_batch("PRAGMA foreign_keys=0"); !off) {
    return migration_failure(off.error());
  }
  auto applied = apply_pending(conn, catalogue, latest);
  auto restored =
      conn.execute_batch(*foreign_keys ? "PRAGMA foreign_keys=1" : "PRAGMA foreign_keys=0");
  // Restoring the setting has been tried on either outcome by now; if both steps failed, the
  // migration's error is the one reported.
  if (!applied) return migration_failure(applied.error());
  if (!restored) return migration_failure(restored.error());
  return {};
}

}  // namespace

DbResult<std::uint32_t> check(Connection& conn) { return check(conn, migrations()); }

DbResult<std::uint32_t> check(Connection& conn, std::span<const Migration> catalogue) {
  for (const Migration& migration : catalogue) {
    if (sha256_hex(migration.sql) != migration.sha256) {
      return migration_failure(failure(kInvalidCatalogueText));
    }
  }
  auto current = verify_history(conn, catalogue, latest_of(catalogue));
  if (!current) return migration_failure(current.error());
  return *current;
}

// For a caller that already has the revision from check(): the catalogue hashes are not compared
// again, but pending migrations still have the history verified under the write lock. If current
// equals the latest revision, nothing is run.
DbResult<void> migrate_checked(Connection& conn, std::uint32_t current) {
  return apply_from(conn, migrations(), current);
}

DbResult<void> migrate(Connection& conn, std::span<const Migration> catalogue) {
  auto current = check(conn, catalogue);
  // check() has already added the prefix where one is due, so the error is passed on as it is.
  if (!current) return std::unexpected(std::move(current.error()));
  return apply_from(conn, catalogue, *current);
}

}  // namespace pellix::database
