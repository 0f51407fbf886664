/*
 * Opens, refuses and closes libraries on a real disk and checks the failure text together with
 * what is left in the folder. A test first shapes the library folder by hand or through an earlier
 * open, then opens it again and compares. An open whose result is dropped at once, as in
 * `ASSERT_TRUE(open_as(...))`, destroys its Storage at the end of that statement; this frees the
 * directory lock and closes the database, which the steps after it rely on. Table tests rebuild or
 * restore the library between cases, or share one where the cases cannot disturb each other. Where
 * a second process or another user is needed, a test forks a child and gets its answer through an
 * exit status or a pipe.
 */
#include "storage/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "database/migration.h"
#include "base/library_folder_failure.h"
#include "database/scratch_directory.h"
#include "records/capture_records.h"
#include "records/codec.h"
#include "records/utf8.h"
#include "storage/queries.h"
#include "storage/store_test_support.h"
#include "storage/write_barrier_test_support.h"

namespace pellix::storage {
namespace {

namespace fs = std::filesystem;
using engine::EngineError;
using records::AppEnvironment;

using testing::read_file;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so the next open reads the full content. An existing file is truncated first, and binary
// mode keeps the bytes as given.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Gives the names directly inside `dir`, without descending into folders. A set makes comparisons
// independent of the order in which the system lists entries; a missing directory throws.
std::set<std::string> entries_of(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// Masking with 0777 drops the file type bits, so a folder compares equal to plain 0700. A failed
// stat is recorded as a test failure and yields 0, because `info` starts zeroed.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// Turns a success into a text no error check expects, so an open that should have failed shows up
// as a readable mismatch instead of a read of an error that is not there. A temporary passed in
// lives until the caller's statement ends, and its lock with it.
std::string failure_of(const std::expected<std::shared_ptr<Storage>, engine::EngineError>& r) {
  return r ? std::string("<success>") : r.error().text();
}

// Runs `body` in a child process and returns its exit status.
template <class F>
int in_child(F body) {
  // The child leaves through `_exit` inside this function, so it never returns into the test body,
  // runs no exit handlers and does not destroy the fixture it shares with the parent by copy.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 100 stands for a child that did not exit by itself, for example one ended by a signal. Bodies
  // passed in should return other values, so that the two can be told apart.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// GoogleTest builds a new fixture for each test, so no library carries over from one test to
// another. `library()` merely names a folder that does not exist yet: either the test creates it
// or open() does. The space in the name also puts such a path through the whole open.
class StorageTest : public ::testing::Test {
 protected:
  fs::path library() const { return dir_.path() / "Pellix Dev"; }
  // Leaves out the file system argument, so the real one is used. The library stays locked for as
  // long as the caller keeps the result and does not close it.
  std::expected<std::shared_ptr<Storage>, engine::EngineError> open_as(AppEnvironment env) {
    return open(library(), env);
  }
  database::ScratchDirectory dir_;
};

TEST_F(StorageTest, RelativeDirectoryIsRefusedBeforeAnythingIsCreated) {
  // The process id keeps the name from meeting an entry that already lies in the working
  // directory, which would make the check for absence below meaningless.
  const fs::path relative = "pellix-relative-" + std::to_string(::getpid());
  EXPECT_EQ(failure_of(open(relative, AppEnvironment::local)),
            "Invalid input: Absolute data directory required");
  EXPECT_FALSE(fs::exists(relative));
  // An empty path is not absolute either and meets the same refusal.
  EXPECT_EQ(failure_of(open("", AppEnvironment::local)),
            "Invalid input: Absolute data directory required");
}

TEST_F(StorageTest, FreshDirectoryBecomesAPrivateLibraryOfItsEnvironment) {
  // With this mask the usual creation modes would come out as 0755 for a folder (0777 without 022)
  // and 0644 for a file (0666 without 022), so the private modes expected below have to come from
  // open() itself. The mask belongs to the whole process and is put back before an assertion can
  // leave the test.
  const mode_t old_mask = ::umask(022);
  auto storage = open_as(AppEnvironment::production);
  ::umask(old_mask);
  ASSERT_TRUE(storage) << failure_of(storage);
  EXPECT_EQ(read_file(library() / "service-environment.json"), "\"production\"");
  // The Storage is still open here, which is why the `-wal` and `-shm` files are listed: SQLite
  // removes them when the last connection closes cleanly.
  EXPECT_EQ(
      entries_of(library()),
      (std::set<std::string>{"recordings.lock", "service-environment.json", "recordings.sqlite3",
                             "recordings.sqlite3-wal", "recordings.sqlite3-shm", "space-reserve"}));
  EXPECT_EQ(std::filesystem::file_size(library() / "space-reserve"), kSpaceReserveBytes);
  EXPECT_EQ(mode_of(library()), 0700u);
  for (const auto& name : entries_of(library()))
    EXPECT_EQ(mode_of(library() / name), 0600u) << name;
  EXPECT_EQ((*storage)->data_dir(), library());

  (*storage)->with_connection([](database::Connection& conn) -> std::expected<void, EngineError> {
    // Read through the library's own connection on purpose: synchronous, foreign_keys and
    // mmap_size are settings of a connection, and another one would report its own values.
    EXPECT_EQ(conn.query_value<std::string>("PRAGMA journal_mode").value(), "wal");
    EXPECT_EQ(conn.query_value<std::int64_t>("PRAGMA synchronous").value(), 2);  // FULL
    EXPECT_TRUE(conn.query_value<bool>("PRAGMA foreign_keys").value());
    // In bytes: 256 * 1024 * 1024.
    EXPECT_EQ(conn.query_value<std::int64_t>("PRAGMA mmap_size").value(), 268435456);
    // Taken from the end of the catalogue, so the check follows along when a migration is added;
    // it relies on the last entry being the latest revision.
    EXPECT_EQ(conn.query_value<std::int64_t>("PRAGMA user_version").value(),
              database::migrations().back().revision);
    return {};
  });
}

TEST_F(StorageTest, LibraryOpensOnlyAsTheEnvironmentItWasCreatedFor) {
  auto first = open_as(AppEnvironment::production);
  ASSERT_TRUE(first);
  close(**first);
  // The arrow reaches the shared_ptr inside the expected, so this drops the Storage itself and
  // closes its database connection, although `first` stays in scope.
  first->reset();

  EXPECT_EQ(failure_of(open_as(AppEnvironment::dev)),
            "Invalid input: Library environment mismatch");
  EXPECT_EQ(failure_of(open_as(AppEnvironment::local)),
            "Invalid input: Library environment mismatch");
  // Neither refused open may rewrite the file, or the production open below would fail with the
  // same mismatch.
  EXPECT_EQ(read_file(library() / "service-environment.json"), "\"production\"");
  // The refusals released the lock again.
  auto again = open_as(AppEnvironment::production);
  EXPECT_TRUE(again) << failure_of(again);
}

TEST_F(StorageTest, OnlyLocalAdoptsADirectoryThatAlreadyHoldsSomething) {
  fs::create_directories(library());
  // Even a zero-length database file makes the directory count as one that holds something.
  write_file(library() / "recordings.sqlite3", "");
  EXPECT_EQ(failure_of(open_as(AppEnvironment::dev)),
            "Invalid input: Only Local may adopt an existing library");
  EXPECT_EQ(failure_of(open_as(AppEnvironment::production)),
            "Invalid input: Only Local may adopt an existing library");
  // Had a refused open left its own environment here, the Local open below would meet a mismatch
  // instead of adopting the directory.
  EXPECT_FALSE(fs::exists(library() / "service-environment.json"));

  auto adopted = open_as(AppEnvironment::local);
  ASSERT_TRUE(adopted) << failure_of(adopted);
  EXPECT_EQ(read_file(library() / "service-environment.json"), "\"local\"");
}

TEST_F(StorageTest, AStagingCopyLeftByAKilledFirstOpenDoesNotLockTheLibraryOut) {
  struct Case {
    std::string_view leftover;
    std::string_view content;
    bool adopted;
  };
  // In the names that are tolerated, `.tmp` is followed by exactly six characters. `foo` has three
  // and `A1b2C3.old` has ten, so those two count as content and Dev may not adopt the directory.
  // What a leftover says does not matter: the one naming production still opens as dev.
  const Case kCases[] = {
      {".tmpenvfil", "\"de", true},          // today's staging name, cut short
      {".tmpenvfil", "", true},
      {".tmpA1b2C3", "\"production\"", true},  // an earlier build's random one
      {".tmpfoo", "", false},                 // not a staging name: library content
      {".tmpA1b2C3.old", "", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.leftover);
    fs::remove_all(library());
    fs::create_directories(library());
    // A first open takes the lock before it writes the environment file, so one killed in between
    // leaves this file too. It must not count as library content.
    write_file(library() / "recordings.lock", "");
    write_file(library() / c.leftover, c.content);
    auto storage = open_as(AppEnvironment::dev);
    if (!c.adopted) {
      EXPECT_EQ(failure_of(storage), "Invalid input: Only Local may adopt an existing library");
      continue;
    }
    ASSERT_TRUE(storage) << failure_of(storage);
    EXPECT_EQ(read_file(library() / "service-environment.json"), "\"dev\"");
    // Comparing the full listing also shows that the leftover staging file has been removed.
    EXPECT_EQ(entries_of(library()),
              (std::set<std::string>{"recordings.lock", "recordings.sqlite3",
                                     "recordings.sqlite3-shm", "recordings.sqlite3-wal",
                                     "service-environment.json", "space-reserve"}));
  }
}

TEST_F(StorageTest, AFolderWhereTheEnvironmentFileBelongsIsAStorageFailure) {
  // A folder under the file's name can be opened but not read as a file, and the system's message
  // for that is passed on.
  fs::create_directories(library() / "service-environment.json");
  EXPECT_EQ(failure_of(open_as(AppEnvironment::local)), "Storage failed: Is a directory");
  fs::remove(library() / "service-environment.json");
  ::mkfifo((library() / "service-environment.json").c_str(), 0600);
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here.
  // That the call returns with a failure shows that open() does not hang on such an entry.
  EXPECT_EQ(failure_of(open_as(AppEnvironment::local)), "Storage failed: Invalid argument");
}

TEST_F(StorageTest, EmptyDirectoryOpensAsDev) {
  // An existing directory with nothing in it is treated like a new one, so the rule that lets only
  // Local adopt a library does not apply.
  fs::create_directories(library());
  auto storage = open_as(AppEnvironment::dev);
  ASSERT_TRUE(storage) << failure_of(storage);
  EXPECT_EQ(read_file(library() / "service-environment.json"), "\"dev\"");
}

TEST_F(StorageTest, EnvironmentFileIsReadWithTheEnumerationRules) {
  struct Case {
    std::string_view content;
    std::string_view failure_prefix;  // empty: opens as dev
  };
  // Surrounding white space and the object form with a null value are both accepted spellings of
  // the variant; an unknown name, text after the value and an empty file are failures.
  const Case kCases[] = {
      {"  \"dev\"\n", ""},
      {"{\"dev\":null}", ""},
      {"\"staging\"", "Storage failed: unknown variant `staging`"},
      {"\"dev\" x", "Storage failed: trailing characters"},
      {"", "Storage failed: EOF while parsing a value"},
  };
  // Created once for the whole table: the first case leaves a database behind, and later cases
  // replace just the environment file. The Storage of a case is destroyed at the end of its round,
  // so the next one finds the lock free.
  fs::create_directories(library());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.content);
    write_file(library() / "service-environment.json", c.content);
    auto storage = open_as(AppEnvironment::dev);
    if (c.failure_prefix.empty()) {
      EXPECT_TRUE(storage) << failure_of(storage);
    } else {
      // Only the start is compared, which leaves the rest of the reader's message open.
      EXPECT_TRUE(failure_of(storage).starts_with(c.failure_prefix)) << failure_of(storage);
    }
    // Holds for accepted content as well: an existing environment file is not rewritten in a
    // normal form, so `  "dev"` keeps its spaces and line break.
    EXPECT_EQ(read_file(library() / "service-environment.json"), c.content);
  }
}

TEST_F(StorageTest, DatabaseFromANewerBuildIsRefusedUntouched) {
  ASSERT_TRUE(open_as(AppEnvironment::dev));
  {
    auto conn = database::Connection::open((library() / "recordings.sqlite3").string(),
                                           SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(conn);
    // One past the catalogue's last revision, so the database stays too new however many
    // migrations are added.
    ASSERT_TRUE(conn->execute_batch(
        "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA user_version=" +
        std::to_string(database::migrations().back().revision + 1) + ";"));
  }
  // Read after the block has closed its connection. Closing the last connection copies the log
  // into the database file, so these bytes include the raised revision; a copy taken earlier could
  // lack it.
  const std::string before = read_file(library() / "recordings.sqlite3");
  EXPECT_EQ(failure_of(open_as(AppEnvironment::dev)),
            "Storage failed: Database migration: Database revision is newer than this "
            "application or invalid");
  EXPECT_EQ(read_file(library() / "recordings.sqlite3"), before);
}

// Writes `sql` straight into the library's database, as a hand or an older build would.
void write_rows(const fs::path& library, std::string_view sql, database::Params params = {}) {
  // Without the create flag a missing database is an error instead of a new empty file. This
  // bypasses the directory lock, so callers use it while no Storage has the library open. A failed
  // assertion here ends this helper, not the calling test.
  auto conn = database::Connection::open((library / "recordings.sqlite3").string(),
                                         SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(conn) << conn.error().message;
  auto done = conn->execute(sql, params);
  ASSERT_TRUE(done) << done.error().message;
}

TEST_F(StorageTest, LiveCaptureItemsRegisterTheirParentsAndDamagedOnesAreReportedNotFatal) {
  records::CaptureItem child;
  child.id = "child";
  child.parent_id = "parent";
  records::CaptureItem orphan;
  orphan.id = "orphan";
  ASSERT_TRUE(open_as(AppEnvironment::local));
  write_rows(library(), "INSERT INTO capture_items(id,body,deleted) VALUES(?1,?2,0),(?3,?4,0)",
             {child.id, records::write_json(child), orphan.id, records::write_json(orphan)});
  // The body is JSON cut short. Marked as deleted, it must not disturb the first open; the later
  // UPDATE makes the same row live.
  write_rows(library(), "INSERT INTO capture_items(id,body,deleted) VALUES('gone','{',1)");
  {
    auto storage = open_as(AppEnvironment::local);
    ASSERT_TRUE(storage) << failure_of(storage);
    // The owner is the parent an item names, or the item itself when it names none: `child`
    // belongs to `parent`, `orphan` to `orphan`.
    EXPECT_EQ((*storage)->media_registry()->owner_of("child"), "parent");
    EXPECT_EQ((*storage)->media_registry()->owner_of("orphan"), "orphan");
    EXPECT_EQ((*storage)->media_registry()->work_signal(), (*storage)->work_signal());
    EXPECT_EQ((*storage)->damaged_rows().count(), 0u);  // soft-deleted: not read
  }
  // Live, the damaged row is left out and reported; the rest of the library opens.
  write_rows(library(), "UPDATE capture_items SET deleted=0 WHERE id='gone'");
  auto storage = open_as(AppEnvironment::local);
  ASSERT_TRUE(storage) << failure_of(storage);
  EXPECT_EQ((*storage)->media_registry()->owner_of("child"), "parent");
  const auto damaged = (*storage)->damaged_rows().list();
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_EQ(damaged[0].table, "capture_items");
  EXPECT_EQ(damaged[0].id, "gone");
  EXPECT_TRUE(damaged[0].reason.starts_with("EOF while parsing an object at line 1 column"))
      << damaged[0].reason;
}

// An item body that is not a valid CaptureItem (bad bytes, an integer where the id belongs, no
// object at all) costs that item only: the library opens, the row is reported with the reader's
// message, and a parent the body still names keeps the item's locks those of its capture.
TEST_F(StorageTest, AnItemWhoseBodyCannotBeReadIsReportedAndTheLibraryStillOpens) {
  records::CaptureItem child;
  child.id = "child";
  child.parent_id = "parent";
  child.title = "Screen";
  const std::string good = records::write_json(child);
  records::CaptureItem sibling;
  sibling.id = "sibling";
  // Works on a copy and replaces the first match. The quotes in the pattern matter: `"parent"`
  // matches the value but not a longer key that begins with the same word, because the closing
  // quote must follow. A pattern that is not found makes `replace` throw.
  auto replaced = [&](std::string_view from, std::string_view to) {
    return std::string(good).replace(good.find(from), from.size(), to);
  };
  struct Case {
    std::string_view name;
    std::string body;
    bool damaged;
    // The owner the registry must give for `child`, whether or not its row is damaged.
    std::string_view owner;
  };
  // With the id replaced by null or 5 the parent is still readable text, so the owner stays
  // `parent`. A parent of 7 is not text, and an array or broken JSON yields no parent, so there
  // the item falls back to owning itself.
  const Case kCases[] = {
      {"parent as text", good, false, "parent"},
      {"parent as a number", replaced("\"parent\"", "7"), true, "child"},
      {"id as null", replaced("\"child\"", "null"), true, "parent"},
      {"id as an integer", replaced("\"child\"", "5"), true, "parent"},
      {"title not UTF-8", replaced("\"Screen\"", "\"Scr\xff\xfe\""), true, "parent"},
      {"an array", "[1,2]", true, "child"},
      {"not JSON", "{\"id\":\"child\",", true, "child"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(library());
    ASSERT_TRUE(open_as(AppEnvironment::local));
    // The cast gives the stored body the type TEXT without changing its bytes, even where they are
    // not UTF-8. The sound sibling is there to show that the damage stays with one row.
    write_rows(library(),
               "INSERT INTO capture_items(id,body,deleted) VALUES('child',CAST(?1 AS TEXT),0),"
               "('sibling',?2,0)",
               {c.body, records::write_json(sibling)});
    auto storage = open_as(AppEnvironment::local);
    ASSERT_TRUE(storage) << failure_of(storage);
    EXPECT_EQ((*storage)->media_registry()->owner_of("child"), c.owner);
    const auto damaged = (*storage)->damaged_rows().list();
    if (!c.damaged) {
      EXPECT_TRUE(damaged.empty());
      continue;
    }
    ASSERT_EQ(damaged.size(), 1u);
    EXPECT_EQ(damaged[0].table, "capture_items");
    EXPECT_EQ(damaged[0].id, "child");
    // Valid UTF-8 gets as far as the JSON reader, so the reported reason must equal what that
    // reader says about the same body. Bad bytes already fail when the column is read as text,
    // with a different message.
    if (records::is_valid_utf8(c.body)) {
      const auto expected = records::read_json<records::CaptureItem>(c.body);
      ASSERT_FALSE(expected);
      EXPECT_EQ(damaged[0].reason, expected.error().text());
    } else {
      EXPECT_TRUE(damaged[0].reason.starts_with("Conversion error from type Text at index: 1"))
          << damaged[0].reason;
    }
  }
}

// A refused database is left exactly as it was, journal mode included, and a directory without
// an environment file does not get one from an open that was refused.
TEST_F(StorageTest, ARefusedDatabaseIsLeftUntouched) {
  struct Case {
    std::string_view name;
    std::string_view sql;
    std::string_view failure;
  };
  // The first two databases are both empty with a nonzero revision, yet 99 is reported as newer
  // and 3 as an empty database with a revision. The check for a newer revision therefore comes
  // first, and the table needs the catalogue's latest revision to be at least 3 and below 99.
  const Case kCases[] = {
      {"empty with a revision", "PRAGMA user_version=3",
       "Storage failed: Database migration: Empty database has a nonzero revision"},
      {"newer", "PRAGMA user_version=99",
       "Storage failed: Database migration: Database revision is newer than this application or "
       "invalid"},
      {"unmanaged", "CREATE TABLE notes(id TEXT)",
       "Storage failed: Database migration: This is an unmanaged development database. "
       "Archive/reset the prerelease library explicitly; it cannot be upgraded automatically"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(library());
    fs::create_directories(library());
    {
      auto conn = database::Connection::open((library() / "recordings.sqlite3").string(),
                                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      ASSERT_TRUE(conn);
      ASSERT_TRUE(conn->execute_batch(c.sql));
    }
    const std::string before = read_file(library() / "recordings.sqlite3");
    EXPECT_EQ(failure_of(open_as(AppEnvironment::local)), c.failure);
    // WAL mode is recorded in the database header, so equal bytes also prove that the journal mode
    // was not switched.
    EXPECT_EQ(read_file(library() / "recordings.sqlite3"), before);
    EXPECT_FALSE(fs::exists(library() / "service-environment.json"));
  }
}

// A database file SQLite cannot read is refused with the one text the window knows, never
// SQLite's own English words, and is left byte for byte as it was: once the user puts the good
// file back, the library opens.
TEST_F(StorageTest, ADamagedDatabaseIsRefusedUntouchedWithItsOwnText) {
  ASSERT_TRUE(open_as(AppEnvironment::dev));
  const fs::path database = library() / "recordings.sqlite3";
  const std::string good = read_file(database);
  // More than two pages of 4096 bytes, so cutting the file after the first one really takes
  // content away.
  ASSERT_GT(good.size(), 8192u);
  struct Case {
    std::string_view name;
    std::string damaged;
  };
  std::string scrambled = good;
  // An SQLite database header is 100 bytes long. As `i` stays below 128, the high bit of 0xa5
  // survives in each result (0xa5, 0xa4, 0xa7 and so on), so no byte of the header's ASCII
  // signature can remain.
  for (std::size_t i = 0; i < 100; ++i) scrambled[i] = static_cast<char>(0xa5 ^ i);
  const Case kCases[] = {
      {"its header overwritten", scrambled},
      {"cut after its first page", good.substr(0, 4096)},
      {"a text file in its place", "not a database\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file(database, c.damaged);
    EXPECT_EQ(failure_of(open_as(AppEnvironment::dev)),
              "Storage failed: " + std::string(engine::kDatabaseDamagedText));
    EXPECT_EQ(read_file(database), c.damaged);
    // A log left behind by a refused open would lie beside the good file once that is put back.
    EXPECT_FALSE(fs::exists(library() / "recordings.sqlite3-wal"));
  }
  write_file(database, good);
  EXPECT_TRUE(open_as(AppEnvironment::dev));
}

// A library the system will not let Pellix open or write is refused at the start with the one
// text the window knows for what the user can do, never the system's or SQLite's English words,
// and is left as it was: once the cause is gone, the library opens.
TEST_F(StorageTest, ALibraryThatCannotBeOpenedOrWrittenIsRefusedUntouchedWithItsOwnText) {
  ASSERT_TRUE(open_as(AppEnvironment::dev));
  const fs::path database = library() / "recordings.sqlite3";
  const std::string good = read_file(database);
  enum class Cause { database_folder, immutable_database, immutable_folder, immutable_lock, mount };
  struct Case {
    std::string_view name;
    Cause cause;
    std::string_view text;
  };
  const Case kCases[] = {
      {"a folder in the database's place", Cause::database_folder, engine::kDatabaseUnopenableText},
      {"a read-only database file", Cause::immutable_database, engine::kLibraryReadOnlyText},
      {"a read-only library folder", Cause::immutable_folder, engine::kDatabaseUnopenableText},
      {"a read-only lock file", Cause::immutable_lock, engine::kLibraryReadOnlyText},
      {"a read-only mount", Cause::mount, engine::kLibraryReadOnlyText},
  };
  // Some of these states need rights or a file system the machine may not offer. Such cases are
  // collected and passed over, the others still run, and the test is marked as skipped at the end,
  // naming the first one missing.
  std::vector<std::string_view> not_made;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    pellix::testing::WriteBarrier barrier;
    bool made = true;
    switch (c.cause) {
      case Cause::database_folder:
        fs::remove(database);
        fs::create_directory(database);
        break;
      case Cause::immutable_database:
        made = barrier.make_immutable(database);
        break;
      case Cause::immutable_folder:
        made = barrier.make_immutable(library());
        break;
      case Cause::immutable_lock:
        made = barrier.make_immutable(library() / "recordings.lock");
        break;
      case Cause::mount:
        made = barrier.mount_read_only(library());
        break;
    }
    if (!made) {
      not_made.push_back(c.name);
      continue;
    }
    // Listed after the obstacle is in place, so the comparison covers what the refused open did
    // and not the preparation.
    const auto entries = entries_of(library());
    EXPECT_EQ(failure_of(open_as(AppEnvironment::dev)), "Storage failed: " + std::string(c.text));
    EXPECT_EQ(entries_of(library()), entries);
    // Comes before the restoring and reopening below, which both need to write to the library.
    barrier.lift();
    if (c.cause == Cause::database_folder) {
      // The refused open has put nothing into the folder that stands in for the database.
      EXPECT_TRUE(fs::is_empty(database));
      fs::remove(database);
      write_file(database, good);
    }
    EXPECT_EQ(read_file(database), good);
    auto reopened = open_as(AppEnvironment::dev);
    EXPECT_TRUE(reopened) << failure_of(reopened);
  }
  if (!not_made.empty()) GTEST_SKIP() << "could not make " << not_made.front() << " here";
}

// A library folder that Pellix's user may not open, or that lies under a folder it may not open,
// is refused with the library's own text for that, which says to check those folders' rights,
// never with the system's "Permission denied" nor as a read-only library. The open runs as an
// ordinary user in a child, since root opens every folder.
TEST_F(StorageTest, ALibraryFolderThatMayNotBeOpenedIsSaidAsSuch) {
  ASSERT_TRUE(open_as(AppEnvironment::dev));
  // The scratch folder itself stays open to the child's user: only the case's folder is closed.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0711), 0);
  const fs::path locked = dir_.path() / "locked";
  fs::create_directories(locked / "Pellix Dev");
  struct Case {
    std::string_view name;
    fs::path library;
    fs::path closed;  // the folder whose rights are taken
  };
  const Case kCases[] = {
      {"the library folder itself", library(), library()},
      {"a folder above it", locked / "Pellix Dev", locked},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Kept so that the rights can be given back once the child has finished.
    const mode_t mode = mode_of(c.closed);
    ASSERT_EQ(::chmod(c.closed.c_str(), 0), 0);
    // An exit status carries just a small number, so the child sends its failure text through a
    // pipe.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The group is given up before the user, because a process that is no longer root may not
    // change its group. Without root the child keeps its user, whom mode 0 shuts out as well. Exit
    // status 3 means the rights could not be dropped, 4 that the text was not written whole.
    if (pid == 0) {
      ::close(report[0]);
      // nobody: no right to a folder of mode 0 that root owns.
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
      const std::string text = failure_of(open(c.library, AppEnvironment::dev));
      const bool written =
          ::write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::_exit(written ? 0 : 4);
    }
    ::close(report[1]);
    std::string said;
    char buffer[512];
    // Reads until the end of the pipe, which comes once no process holds its write end; that is
    // why the parent closed its own copy first. Reading before waiting also means the child cannot
    // get stuck on a full pipe.
    for (ssize_t n = 0; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
    ::close(report[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Done before the child's result is judged, since a failed assertion there would leave the
    // test with the folder still closed.
    ASSERT_EQ(::chmod(c.closed.c_str(), mode), 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(said, "Storage failed: " + std::string(engine::kLibraryUnreadableText));
  }
  EXPECT_TRUE(open_as(AppEnvironment::dev));
}

// A library whose media folders hold something has had a database: a missing or empty one in
// its place is refused, never replaced by a new, empty library that orphans the media.
TEST_F(StorageTest, AMissingOrEmptyDatabaseBesideMediaIsRefused) {
  struct Case {
    std::string_view name;
    bool database_file;  // a zero-length one; none otherwise
    std::string_view media;
    bool opens;
  };
  // What counts is an entry inside a media folder: `recordings/r1` is refused even though r1 is
  // empty, while a bare `recordings` opens.
  const Case kCases[] = {
      {"empty beside a recording", true, "recordings/r1", false},
      {"missing beside a capture", false, "captures/c1", false},
      {"empty beside empty media folders", true, "recordings", true},
      {"missing in a bare directory", false, "", true},
      {"empty in a bare directory", true, "", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(library());
    fs::create_directories(library());
    // Written beforehand so that Dev is not turned away for adopting a directory with content, and
    // the open gets as far as the database check.
    write_file(library() / "service-environment.json", "\"dev\"");
    if (!c.media.empty()) fs::create_directories(library() / c.media);
    if (c.database_file) write_file(library() / "recordings.sqlite3", "");
    auto storage = open_as(AppEnvironment::dev);
    if (c.opens) {
      EXPECT_TRUE(storage) << failure_of(storage);
      continue;
    }
    EXPECT_EQ(failure_of(storage), "Storage failed: " + std::string(engine::kDatabaseMissingText));
    // The refusal neither creates the missing database nor removes the empty one.
    EXPECT_EQ(fs::exists(library() / "recordings.sqlite3"), c.database_file);
    if (c.database_file) {
      EXPECT_EQ(fs::file_size(library() / "recordings.sqlite3"), 0u);
    }
  }
}

TEST_F(StorageTest, SecondOpenerInThisProcessIsRefusedUntilClose) {
  auto first = open_as(AppEnvironment::dev);
  ASSERT_TRUE(first);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of(open_as(AppEnvironment::dev)),
            "Invalid state: この保存先は別のPellixが使用しています");
  // The second opener keeps trying for a while before it gives up, and this lower bound shows that
  // it did wait. The steady clock is unaffected by changes to the system time.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(450));

  EXPECT_TRUE((*first)->holds_lock());
  close(**first);
  close(**first);  // a second close finds nothing to release
  EXPECT_FALSE((*first)->holds_lock());
  // Closed for every use, so the engine that takes the directory next is its only user.
  bool ran = false;
  // `first` still refers to a live Storage, as close() does not destroy it. The call must come
  // back with Closed and leave `ran` false.
  auto used =
      (*first)->with_connection([&](database::Connection&) -> std::expected<void, EngineError> {
        ran = true;
        return {};
      });
  EXPECT_FALSE(ran);
  ASSERT_FALSE(used);
  EXPECT_TRUE(used.error().is<EngineError::Closed>());
  auto checked = (*first)->check_open();
  ASSERT_FALSE(checked);
  EXPECT_TRUE(checked.error().is<EngineError::Closed>());
  // Succeeds while the closed Storage still exists, so it is close() that frees the directory and
  // not the destructor.
  EXPECT_TRUE(open_as(AppEnvironment::dev));
}

TEST_F(StorageTest, LibraryHeldByAnotherProcessIsRefusedUntilThatProcessEnds) {
  ASSERT_TRUE(open_as(AppEnvironment::dev));  // create it; released at once

  // One pipe tells the parent that the child has the library, the other tells the child when to
  // end.
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  const pid_t holder = ::fork();
  // The child closes its copy of the write end it waits on; otherwise its own copy would keep the
  // read below from seeing the end. It then leaves by `_exit` without destroying `held`, so the
  // lock goes away with the process and not through close().
  if (holder == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    auto held = open(library(), AppEnvironment::dev);
    const char ready = held ? 'y' : 'n';
    (void)::write(from_child[1], &ready, 1);
    char done = 0;
    (void)::read(to_child[0], &done, 1);  // until the parent closes its end
    ::_exit(0);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  char ready = 0;
  // Blocks until the child has tried its open, so the refusal below does not depend on timing. A
  // child that died early gives 0 bytes and fails here.
  ASSERT_EQ(::read(from_child[0], &ready, 1), 1);
  ASSERT_EQ(ready, 'y');

  EXPECT_EQ(failure_of(open_as(AppEnvironment::dev)),
            "Invalid state: この保存先は別のPellixが使用しています");

  ::close(to_child[1]);
  int status = 0;
  ::waitpid(holder, &status, 0);
  ::close(from_child[0]);
  // Tried after waitpid has confirmed that the holder is gone; before that the lock could still be
  // taken.
  auto mine = open_as(AppEnvironment::dev);
  ASSERT_TRUE(mine) << failure_of(mine);

  // And the other way round: while this process holds it, a child is refused.
  const int child_result = in_child([&] {
    // Status 0 means refused with the expected text; a successful open or a different failure both
    // give 1.
    auto other = open(library(), AppEnvironment::dev);
    return !other && other.error().text() == "Invalid state: この保存先は別のPellixが使用しています"
               ? 0
               : 1;
  });
  EXPECT_EQ(child_result, 0);
}

}  // namespace
}  // namespace pellix::storage
