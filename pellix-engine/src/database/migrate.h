#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "base/db_error.h"
#include "database/migration.h"
#include "database/sqlite.h"

// Bringing the library database to the latest revision, and refusing every database that does
// not match the embedded catalogue: one from a newer build, one made by hand, one whose history
// or structure was edited. Such a database is never repaired or guessed at, and refusing it
// writes nothing.
namespace pellix::database {

inline constexpr std::string_view kMigrationPrefix = "Database migration: ";
inline constexpr std::string_view kInvalidCatalogueText = "Invalid embedded migration catalogue";
inline constexpr std::string_view kNewerRevisionText =
    "Database revision is newer than this application or invalid";
inline constexpr std::string_view kEmptyWithRevisionText = "Empty database has a nonzero revision";
inline constexpr std::string_view kUnmanagedText =
    "This is an unmanaged development database. Archive/reset the prerelease library "
    "explicitly; it cannot be upgraded automatically";
inline constexpr std::string_view kHistoryDisagreesText =
    "Database revision and migration history disagree";
inline constexpr std::string_view kHistoryModifiedText =
    "Database migration history is missing, modified or unknown";
inline constexpr std::string_view kStructureDiffersText =
    "Database structure differs from its registered revision";
inline constexpr std::string_view kEscapedTransactionText = "Migration escaped its transaction";
inline constexpr std::string_view kUnexpectedStructureText =
    "Migration produced an unexpected structure";
inline constexpr std::string_view kForeignKeyViolationText =
    "Migration violates foreign key constraints";
inline constexpr std::string_view kClockBeforeEpochText = "System clock is before 1970-01-01";

// Checks the catalogue, verifies the database against it and applies what is missing, all or
// nothing. A failure's message is "Database migration: " followed by the cause, but for a full
// disk or a database file that is damaged or cannot be opened or written, whose texts stay as
// they are.
DbResult<void> migrate(Connection& conn);
// The same against another catalogue (tests of refused catalogues and migrations).
DbResult<void> migrate(Connection& conn, std::span<const Migration> catalogue);

// The checks of migrate() alone: the catalogue, then the database against it. Reads only, so a
// database it refuses is left exactly as it was; the current revision otherwise. Failures as
// migrate()'s.
DbResult<std::uint32_t> check(Connection& conn);
DbResult<std::uint32_t> check(Connection& conn, std::span<const Migration> catalogue);
// Brings a database that check() found at revision `current` to the latest one; nothing to do
// when it is there already.
DbResult<void> migrate_checked(Connection& conn, std::uint32_t current);

// The database's current revision: 0 for a new database, else the user version once the
// history rows and the live structure agree with the catalogue.
DbResult<std::uint32_t> verify_history(Connection& conn, std::span<const Migration> catalogue,
                                       std::uint32_t latest);

// Applies every entry after the current revision in one "BEGIN IMMEDIATE" transaction.
DbResult<void> apply_pending(Connection& conn, std::span<const Migration> catalogue,
                             std::uint32_t latest);

// What a migration's batch may do: nothing to the history table (beyond creating it in the
// first revision), no temporary objects, pragmas, transaction control, attachments, virtual
// tables or file and extension functions.
Authorization migration_authorizer(const AuthContext& context, bool initial_revision);

}  // namespace pellix::database
