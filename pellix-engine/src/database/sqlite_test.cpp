/*
 * Checks the SQLite wrapper from outside: failure texts word for word, typed reads and binds,
 * reuse of kept statements, transactions, the synchronous level guard, the authorizer and the
 * mapping of SQLite errors. Fixture tests each open a new database with the same four rows, call
 * the connection, and compare either the value or the message taken out of the result. The last
 * test works without the fixture: it opens one prepared database by different paths and flags,
 * once through a VFS registered here whose reads fail.
 */
#include "database/sqlite.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "database/scratch_directory.h"

namespace pellix::database {
namespace {


// The rows are picked for their faults. Row a reads well; b has a NULL text and -1; c has
// 4294967296, one past uint32, and a text with the stray byte ff; d has 256, one past uint8, and a
// text that ends inside a three-byte character. Several tests also count on there being exactly
// four rows, so a new row changes their numbers.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open((dir_.path() / "test.sqlite3").string(), kOpenFlags);
    ASSERT_TRUE(opened) << opened.error().message;
    conn_.emplace(std::move(*opened));
    // CAST of a blob to TEXT keeps its bytes unchecked, which is how malformed UTF-8 gets into the
    // body column.
    ASSERT_TRUE(
        conn_->execute_batch("CREATE TABLE t (id TEXT PRIMARY KEY, body TEXT, n INTEGER, r REAL);"
                             "INSERT INTO t VALUES('a','{}',1,1.5);"
                             "INSERT INTO t VALUES('b',NULL,-1,NULL);"
                             "INSERT INTO t VALUES('c',CAST(x'41ff42' AS TEXT),4294967296,NULL);"
                             "INSERT INTO t VALUES('d',CAST(x'41e282' AS TEXT),256,NULL);"));
  }

  Connection& conn() { return *conn_; }

  // Declared before conn_, so that the connection is destroyed first and the directory object
  // outlives it.
  ScratchDirectory dir_;
  // Empty until SetUp has opened the database. A failed ASSERT there keeps the test body from
  // running, so conn() does not dereference an empty optional.
  std::optional<Connection> conn_;
};

// Gives a success a text of its own, so a call that should have failed shows up as a plain
// mismatch; reading error() from a result that holds a value would be undefined.
template <class T>
std::string failure_of(const DbResult<T>& result) {
  return result ? std::string("<success>") : result.error().message;
}

TEST_F(SqliteTest, ColumnReadsGiveTheContractTexts) {
  struct Case {
    std::string_view sql;
    std::string_view expected;
    // A plain function pointer is enough because the readers below capture nothing; one that
    // captured could not be stored here.
    std::string (*read)(Connection&, std::string_view);
  };
  auto text = [](Connection& c, std::string_view sql) {
    return failure_of(c.query_value<std::string>(sql));
  };
  auto u64 = [](Connection& c, std::string_view sql) {
    return failure_of(c.query_value<std::uint64_t>(sql));
  };
  auto u32 = [](Connection& c, std::string_view sql) {
    return failure_of(c.query_value<std::uint32_t>(sql));
  };
  auto u8 = [](Connection& c, std::string_view sql) {
    return failure_of(c.query_value<std::uint8_t>(sql));
  };
  auto opt_u64 = [](Connection& c, std::string_view sql) {
    return failure_of(c.query_value<std::optional<std::uint64_t>>(sql));
  };
  auto opt_text = [](Connection& c, std::string_view sql) {
    return failure_of(c.query_value<std::optional<std::string>>(sql));
  };
  auto boolean = [](Connection& c, std::string_view sql) {
    return failure_of(c.query_value<bool>(sql));
  };
  // Asks for column 1 of a query that yields one column, so the index is the first one past the
  // end.
  auto past_end = [](Connection& c, std::string_view sql) {
    return failure_of(c.query_row(sql, {}, [](const Row& row) { return row.get<std::string>(1); }));
  };
  // An optional target accepts NULL but does not soften other faults: -1 fails the same way for
  // u64 and opt_u64. For the texts, 41 ff 42 is invalid at index 1 because ff cannot start a
  // character, while 41 e2 82 is incomplete at index 1 because e2 announces three bytes and the
  // text ends after two.
  const Case kCases[] = {
      {"SELECT body FROM t WHERE id='zz'", "Query returned no rows", text},
      {"SELECT body FROM t WHERE id='b'", "Invalid column type Null at index: 0, name: body", text},
      {"SELECT r FROM t WHERE id='a'", "Invalid column type Real at index: 0, name: r", u64},
      {"SELECT n FROM t WHERE id='a'", "Invalid column type Integer at index: 0, name: n", text},
      {"SELECT n FROM t WHERE id='b'", "Integer -1 out of range at index 0", u64},
      {"SELECT n FROM t WHERE id='b'", "Integer -1 out of range at index 0", opt_u64},
      {"SELECT n FROM t WHERE id='c'", "Integer 4294967296 out of range at index 0", u32},
      {"SELECT n FROM t WHERE id='d'", "Integer 256 out of range at index 0", u8},
      {"SELECT body FROM t WHERE id='c'",
       "Conversion error from type Text at index: 0, invalid utf-8 sequence of 1 bytes from "
       "index 1",
       text},
      {"SELECT body FROM t WHERE id='d'",
       "Conversion error from type Text at index: 0, incomplete utf-8 byte sequence from index 1",
       opt_text},
      {"SELECT body FROM t WHERE id='a'", "Invalid column index: 1", past_end},
      {"SELECT r FROM t WHERE id='b'", "Invalid column type Null at index: 0, name: r", boolean},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.read(conn(), c.sql), c.expected) << c.sql;
  }
}

// Long texts pass their ASCII runs a word at a time: a fault behind such a run, or inside a
// sequence that starts at a word's edge, is still found and named where it lies, and valid text of
// any length with multi-byte characters anywhere still reads back whole.
TEST_F(SqliteTest, LongTextsAreCheckedToTheirLastByte) {
  struct Case {
    std::string_view hex;  // upper case, as SQLite's hex() gives it
    std::string_view expected;  // empty: reads back as stored
  };
  // The index is the count of bytes before the faulty sequence: ten digits and 61 make eleven, so
  // ff lies at 11. ED A0 80 (a surrogate), C0 80 (an overlong form) and F4 90 80 80 (beyond
  // U+10FFFF) are wrong by their second byte at the latest, so one byte is reported. In E3 83 41
  // the first two bytes fit together and only the third breaks the sequence, hence two bytes.
  const Case kCases[] = {
      {"3031323334353637383961FF", "invalid utf-8 sequence of 1 bytes from index 11"},
      {"30313233343536373839616263646566E383", "incomplete utf-8 byte sequence from index 16"},
      {"3031323334353637EDA080", "invalid utf-8 sequence of 1 bytes from index 8"},
      {"3031323334353637C080", "invalid utf-8 sequence of 1 bytes from index 8"},
      {"30313233343536373839F4908080", "invalid utf-8 sequence of 1 bytes from index 10"},
      {"3031323334353637E3834141414141414141", "invalid utf-8 sequence of 2 bytes from index 8"},
      {"E3839CE382BFE383B33031323334353637383961626364E3839CE382BFE383B3", ""},
      {"303132333435363738396162636465666768696A6B6C6D6E6F70F09F9982", ""},
  };
  for (const Case& c : kCases) {
    const std::string sql = "SELECT CAST(x'" + std::string(c.hex) + "' AS TEXT)";
    auto read = conn().query_value<std::string>(sql);
    if (c.expected.empty()) {
      ASSERT_TRUE(read) << c.hex << ": " << read.error().message;
      // Binding the text again and reading its hex() compares byte for byte, and covers the way in
      // as well as the way out.
      EXPECT_EQ(conn().query_value<std::string>("SELECT hex(?1)", {*read}), c.hex);
    } else {
      EXPECT_EQ(failure_of(read),
                "Conversion error from type Text at index: 0, " + std::string(c.expected))
          << c.hex;
    }
  }
}

TEST_F(SqliteTest, OptionalReadsGiveNoneForNullAndValuesOtherwise) {
  // An aggregate over no rows still returns one row, holding NULL. This is therefore the NULL case
  // and not the no-row failure.
  EXPECT_EQ(
      conn().query_value<std::optional<std::uint64_t>>("SELECT MIN(n) FROM t WHERE 0").value(),
      std::nullopt);
  EXPECT_EQ(conn().query_value<std::optional<std::uint64_t>>("SELECT 7").value(), 7u);
  EXPECT_EQ(
      conn().query_value<std::optional<std::string>>("SELECT body FROM t WHERE id='b'").value(),
      std::nullopt);
  // A bool comes from an integer column, and -1 counts as true just as a nonzero value does in
  // SQL.
  EXPECT_EQ(conn().query_value<bool>("SELECT n FROM t WHERE id='b'"), true);
  EXPECT_EQ(conn().query_value<bool>("SELECT 0"), false);
  EXPECT_EQ(conn().query_value<std::int64_t>("SELECT n FROM t WHERE id='b'"), -1);
  EXPECT_EQ(conn().query_value<std::string>("SELECT 'ボタン'"), "ボタン");
}

TEST_F(SqliteTest, ParametersAreCheckedBeforeAnythingRuns) {
  // Both a surplus and a shortage of parameters are refused; a missing one is not quietly bound as
  // NULL.
  EXPECT_EQ(failure_of(conn().execute("DELETE FROM t WHERE id=?1", {"a", "b"})),
            "Wrong number of parameters passed to query. Got 2, needed 1");
  EXPECT_EQ(failure_of(conn().execute("DELETE FROM t WHERE id=?1")),
            "Wrong number of parameters passed to query. Got 0, needed 1");
  // The value is 2^63, one more than the largest signed 64-bit integer SQLite can store, so it has
  // to fail instead of wrapping to a negative number.
  EXPECT_EQ(failure_of(conn().execute("DELETE FROM t WHERE n>?1",
                                      {std::uint64_t{9223372036854775808ULL}})),
            "out of range integral type conversion attempted");
  // Still four rows, so none of the refused deletes ran. Wrapped to -2^63, the last one would have
  // matched every row.
  EXPECT_EQ(conn().query_value<std::uint64_t>("SELECT count(*) FROM t"), 4u);

  // Texts, integers of both signs, optionals and NULL bind as the values they are.
  const std::optional<std::string> absent;
  // The third value is 2^63-1, the largest that still binds. The fourth is tested inside SQL with
  // IS NULL, which shows that the empty optional arrived as a real NULL.
  auto row = conn().query_row(
      "SELECT ?1, ?2, ?3, ?4 IS NULL, ?5",
      {"x", std::int64_t{-3}, std::uint64_t{9223372036854775807ULL}, absent,
       std::optional<std::string>("y")},
      [](const Row& r) {
        return r.get_all<std::string, std::int64_t, std::uint64_t, bool, std::string>();
      });
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(*row, std::make_tuple(std::string("x"), std::int64_t{-3},
                                  std::uint64_t{9223372036854775807ULL}, true, std::string("y")));
}

TEST_F(SqliteTest, ExecuteRefusesRowsAndCountsChanges) {
  EXPECT_EQ(failure_of(conn().execute("SELECT id FROM t")),
            "Execute returned results - did you mean to call query?");
  // The count is of rows changed: a and b match, so 2.
  EXPECT_EQ(conn().execute("UPDATE t SET n=0 WHERE id IN (?1,?2)", {"a", "b"}), 2u);
  EXPECT_EQ(failure_of(conn().execute("INSERT INTO t(id) VALUES('a')")),
            "UNIQUE constraint failed: t.id");
  EXPECT_EQ(failure_of(conn().execute("SELEC 1")), "near \"SELEC\": syntax error");
  // A prepared statement is exactly one statement; text with several goes through execute_batch.
  EXPECT_EQ(failure_of(conn().prepare("SELECT 1; SELECT 2")), "Multiple statements provided");
}

TEST_F(SqliteTest, QueryMapIsAllOrTheFirstFailure) {
  auto all = conn().query_map("SELECT id FROM t ORDER BY id", {},
                              [](const Row& row) { return row.get<std::string>(0); });
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::vector<std::string>{"a", "b", "c", "d"}));

  int visited = 0;
  // Row a reads as {} and row b is NULL, so the visitor's second call fails and its error becomes
  // the result of the whole query.
  auto failed = conn().query_map("SELECT body FROM t ORDER BY id", {}, [&](const Row& row) {
    ++visited;
    return row.get<std::string>(0);
  });
  EXPECT_EQ(failure_of(failed), "Invalid column type Null at index: 0, name: body");
  EXPECT_EQ(visited, 2);  // rows after the failing one are never stepped

  // No rows is a success with an empty vector here, unlike query_value, which reports it as a
  // failure.
  auto none = conn().query_map("SELECT id FROM t WHERE 0", {},
                               [](const Row& row) { return row.get<std::string>(0); });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SqliteTest, NoRowIsToldApartByItsKindNotByItsText) {
  auto none = conn().query_value<std::string>("SELECT body FROM t WHERE id='zz'");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, DbErrorKind::NoRows);
  // A failure that merely carries the same text is a failure like any other.
  ASSERT_TRUE(conn().execute_batch(
      "CREATE TABLE u(x); CREATE TRIGGER u_refused BEFORE INSERT ON u BEGIN SELECT "
      "RAISE(ABORT,'Query returned no rows'); END;"));
  // The trigger aborts the insert with the very text of the no-row failure. Code that told the two
  // apart by message would take this refused write for an empty result.
  auto raised = conn().query_value<std::int64_t>("INSERT INTO u VALUES(1) RETURNING x");
  ASSERT_FALSE(raised);
  EXPECT_EQ(raised.error().message, kNoRowsText);
  EXPECT_EQ(raised.error().kind, DbErrorKind::Failed);
}

TEST_F(SqliteTest, QueryRowReadsOnlyTheFirstRow) {
  // Four rows match and the first in order is d; the rest are ignored and do not count as an
  // error.
  EXPECT_EQ(conn().query_value<std::string>("SELECT id FROM t ORDER BY id DESC"), "d");
  // The no-row failure also holds for a statement whose later rows would fail to read.
  EXPECT_EQ(conn().query_value<std::string>("SELECT body FROM t ORDER BY id"), "{}");
}

TEST_F(SqliteTest, BatchRunsEveryStatementAndStopsAtTheFirstFailure) {
  // Setting journal_mode answers with a row, so a batch has to step over rows that execute would
  // refuse. Comments between and before statements must not end the batch early either.
  ASSERT_TRUE(conn().execute_batch(
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; -- a comment\n"
      "INSERT INTO t(id) VALUES('e'); /* another */ INSERT INTO t(id) VALUES('f');"));
  EXPECT_EQ(conn().query_value<std::string>("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(failure_of(conn().execute_batch(
                "INSERT INTO t(id) VALUES('g'); INSERT INTO t(id) VALUES('a'); "
                "INSERT INTO t(id) VALUES('h');")),
            "UNIQUE constraint failed: t.id");
  // A batch is no transaction of its own: g was committed before the duplicate a failed and stays,
  // while h never ran, so the count is 1.
  EXPECT_EQ(conn().query_value<std::uint64_t>("SELECT count(*) FROM t WHERE id IN ('g','h')"), 1u);
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    // The guard leaves this scope without a commit, so its destructor must undo the delete and
    // return the connection to autocommit.
    auto tx = Transaction::begin(conn());
    ASSERT_TRUE(tx);
    EXPECT_FALSE(conn().is_autocommit());
    ASSERT_TRUE(conn().execute("DELETE FROM t"));
  }
  EXPECT_TRUE(conn().is_autocommit());
  EXPECT_EQ(conn().query_value<std::uint64_t>("SELECT count(*) FROM t"), 4u);

  auto tx = Transaction::begin(conn());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(conn().execute("DELETE FROM t WHERE id='a'"));
  // The committed guard stays in scope to the end of the test, so it must neither block the next
  // begin nor roll anything back when it goes.
  ASSERT_TRUE(tx->commit());
  EXPECT_TRUE(conn().is_autocommit());
  EXPECT_EQ(conn().query_value<std::uint64_t>("SELECT count(*) FROM t"), 3u);

  // A transaction that the connection already left (a statement inside rolled it back) ends
  // without a second ROLLBACK failing.
  auto gone = Transaction::begin(conn());
  ASSERT_TRUE(gone);
  ASSERT_TRUE(conn().execute_batch("ROLLBACK"));
  EXPECT_TRUE(gone->rollback());
}

TEST_F(SqliteTest, UnsyncedCommitsLowerTheLevelOnlyInWalModeAndOnlyWhileTheyLive) {
  // A failed read gives -1, which is none of SQLite's levels and so cannot pass for an expected
  // one.
  auto level = [&] { return conn().query_value<std::int64_t>("PRAGMA synchronous").value_or(-1); };
  constexpr std::int64_t kNormal = 1;
  constexpr std::int64_t kFull = 2;
  // A rollback journal: NORMAL could tear the file there, so nothing changes.
  ASSERT_TRUE(conn().execute_batch("PRAGMA synchronous=FULL"));
  {
    // The guard has nothing to do here, yet begin succeeds, so callers need not check the journal
    // mode first.
    auto unsynced = UnsyncedCommits::begin(conn());
    ASSERT_TRUE(unsynced) << failure_of(unsynced);
    EXPECT_EQ(level(), kFull);
  }
  ASSERT_TRUE(conn().execute_batch("PRAGMA journal_mode=WAL"));
  {
    auto unsynced = UnsyncedCommits::begin(conn());
    ASSERT_TRUE(unsynced) << failure_of(unsynced);
    EXPECT_EQ(level(), kNormal);
    auto tx = Transaction::begin(conn());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn().execute("UPDATE t SET n=n+1 WHERE id='a'"));
    ASSERT_TRUE(tx->commit());
    // Moved out, the guard restores once, when the last owner goes.
    auto moved = std::move(*unsynced);
    // The moved-from guard is still alive beside the new owner. Had the move itself restored the
    // level, this would already read FULL.
    EXPECT_EQ(level(), kNormal);
  }
  EXPECT_EQ(level(), kFull);
  // The value went from 1 to 2, so the commit made at the lowered level took effect.
  EXPECT_EQ(conn().query_value<std::int64_t>("SELECT n FROM t WHERE id='a'"), 2);
  // Inside a transaction the caller's commit keeps its level.
  {
    auto tx = Transaction::begin(conn());
    ASSERT_TRUE(tx);
    // SQLite does not change the synchronous level while a transaction is open, so the guard has
    // to succeed without touching it. The database is in WAL mode by now, which leaves the
    // transaction as the only reason for the level to stay.
    auto unsynced = UnsyncedCommits::begin(conn());
    ASSERT_TRUE(unsynced);
    EXPECT_EQ(level(), kFull);
  }
  // A level already at NORMAL or below is left as it is.
  ASSERT_TRUE(conn().execute_batch("PRAGMA synchronous=OFF"));
  {
    auto unsynced = UnsyncedCommits::begin(conn());
    ASSERT_TRUE(unsynced);
  }
  // OFF is below NORMAL; a guard that set NORMAL regardless would have raised the level, and one
  // that restored FULL would show 2.
  EXPECT_EQ(level(), 0);
}

TEST_F(SqliteTest, AuthorizerDeniesWhatItRefuses) {
  // SQLite asks the authorizer while it compiles a statement, and for SQLITE_DELETE the first
  // argument is the table's name. The refusal therefore comes before any row is touched.
  conn().set_authorizer([](const AuthContext& context) {
    return context.action == SQLITE_DELETE && context.arg1 == "t" ? Authorization::kDeny
                                                                  : Authorization::kAllow;
  });
  EXPECT_EQ(failure_of(conn().execute("DELETE FROM t")), "not authorized");
  EXPECT_EQ(conn().query_value<std::uint64_t>("SELECT count(*) FROM t"), 4u);
  conn().clear_authorizer();
  // The same text as the refused one must now compile and run, so the earlier denial may not stick
  // to it.
  EXPECT_EQ(conn().execute("DELETE FROM t"), 4u);
}

// Statements are kept per text, so each use must find its statement fresh: unbound, reset, and
// a text used again inside its own row visitor gets a statement of its own.
TEST_F(SqliteTest, KeptStatementsStayCorrectAcrossUsesNestingAndSchemaChanges) {
  constexpr std::string_view kById = "SELECT n FROM t WHERE id=?1";
  EXPECT_EQ(conn().query_value<std::int64_t>(kById, {"a"}), 1);
  // A binding left over from the previous use would give 1 here, the value of row a.
  EXPECT_EQ(conn().query_value<std::int64_t>(kById, {"c"}), 4294967296);
  EXPECT_EQ(conn().query_value<std::int64_t>(kById, {"zz"}).error().kind, DbErrorKind::NoRows);

  std::vector<std::string> pairs;
  auto walked = conn().query_each("SELECT id FROM t ORDER BY id", {}, [&](const Row& outer) {
    auto id = outer.get<std::string>(0);
    if (!id) return DbResult<void>(std::unexpected(id.error()));
    // The inner query has the same text as the outer one, which is still partway through its rows.
    // Sharing one statement would reset the outer walk; with separate ones, four outer rows times
    // four inner rows give 16 pairs.
    return conn().query_each("SELECT id FROM t ORDER BY id", {}, [&](const Row& inner) {
      pairs.push_back(*id + *inner.get<std::string>(0));
      return DbResult<void>();
    });
  });
  ASSERT_TRUE(walked) << walked.error().message;
  EXPECT_EQ(pairs.size(), 16u);

  // A read stopped after its first row leaves no statement running: the table can be dropped.
  EXPECT_EQ(conn().query_value<std::string>("SELECT id FROM t ORDER BY id"), "a");
  // The replacement t keeps id and n but has no body column, so the statements kept from before
  // now face a different schema under the same table name.
  ASSERT_TRUE(conn().execute_batch("CREATE TABLE u(id TEXT, n INTEGER); INSERT INTO u VALUES('a',7);"
                                   "DROP TABLE t; ALTER TABLE u RENAME TO t;"));
  // This statement was compiled against the dropped table; it must be compiled again and give 7,
  // not the old 1.
  EXPECT_EQ(conn().query_value<std::int64_t>(kById, {"a"}), 7);
  EXPECT_EQ(failure_of(conn().query_value<std::string>("SELECT body FROM t")),
            "no such column: body");
}

// The system's default file access, but every read of a file it opens fails as a failing disk's
// does. Registered once, under its own name, for the connections that ask for it in their URI.
constexpr const char* kFailingReadsVfs = "pellix-failing-reads";
// Every file opened through the failing VFS points at this one table, so it needs static storage.
// A null xRead marks it as not yet filled.
sqlite3_io_methods failing_methods{};

// SQLITE_IOERR_READ is an extended code, 266, whose low byte is SQLITE_IOERR, 10. The test masks
// the reported code for that reason.
int fail_read(sqlite3_file*, void*, int, sqlite3_int64) { return SQLITE_IOERR_READ; }

// Lets the real VFS open the file, then swaps the file's method table for one that differs only in
// xRead. Opening, locking and closing thus work as usual, and the failure appears at the first
// read.
int open_failing(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                 int* out_flags) {
  auto* real = static_cast<sqlite3_vfs*>(vfs->pAppData);
  // The real VFS is passed to its own xOpen, not the copy, because the default VFS may keep data
  // of its own in pAppData, which the copy uses for something else.
  const int rc = real->xOpen(real, name, file, flags, out_flags);
  // Without a method table there is nothing to swap, and SQLite takes a null pMethods to mean that
  // the file needs no close.
  if (rc != SQLITE_OK || file->pMethods == nullptr) return rc;
  // The real methods are known only once a file is open, so the first open fills the table and
  // later ones reuse it.
  if (failing_methods.xRead == nullptr) {
    failing_methods = *file->pMethods;
    failing_methods.xRead = fail_read;
  }
  file->pMethods = &failing_methods;
  return rc;
}

void register_failing_reads() {
  // SQLite keeps the pointer it is given at registration, so the structure must live as long as
  // the process. Being a copy of the default VFS, it also carries the right file size and all
  // other callbacks.
  static sqlite3_vfs vfs = [] {
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    sqlite3_vfs made = *real;
    made.zName = kFailingReadsVfs;
    made.pNext = nullptr;
    made.pAppData = real;
    made.xOpen = open_failing;
    return made;
  }();
  // The 0 leaves the system's VFS as the default, so only connections that name this one are
  // affected.
  if (sqlite3_vfs_find(kFailingReadsVfs) == nullptr) sqlite3_vfs_register(&vfs, 0);
}

// A failure the user can do something about is the engine's one text for it, never SQLite's
// own English words, and keeps SQLite's code; any other failure keeps SQLite's words.
TEST(SqliteFailure, EachCauseTheUserCanActOnIsTheLibrarysOwnText) {
  ScratchDirectory dir;
  const std::string database = (dir.path() / "x.sqlite3").string();
  {
    // Made through the ordinary VFS and closed at the end of this scope, so the cases below find a
    // finished file with a table in it.
    auto made = Connection::open(database, kOpenFlags);
    ASSERT_TRUE(made);
    ASSERT_TRUE(made->execute_batch("CREATE TABLE t(id TEXT); INSERT INTO t VALUES('a')"));
  }
  register_failing_reads();
  struct Case {
    std::string_view name;
    std::string path;
    int flags;
    std::string_view sql;
    int code;
    std::string_view text;
  };
  // The failing disk is chosen with the vfs parameter of a file: URI, which is why that path alone
  // is not a plain one. The first case has no SQL because its open is already expected to fail.
  const Case kCases[] = {
      {"a folder that is not there", (dir.path() / "missing" / "x.sqlite3").string(), kOpenFlags,
       "", SQLITE_CANTOPEN, engine::kDatabaseUnopenableText},
      {"a write where only reads are allowed", database, SQLITE_OPEN_READONLY,
       "INSERT INTO t VALUES('b')", SQLITE_READONLY, engine::kLibraryReadOnlyText},
      {"a disk whose reads fail", "file:" + database + "?vfs=" + kFailingReadsVfs, kOpenFlags,
       "SELECT id FROM t", SQLITE_IOERR, engine::kDiskIoErrorText},
      {"a statement SQLite refuses", database, kOpenFlags, "SELECT body FROM t", SQLITE_ERROR,
       "no such column: body"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto conn = Connection::open(c.path, c.flags);
    std::optional<DbError> error;
    // Depending on the case, the failure comes from opening or from the first statement, since
    // SQLite reads a database file only when it needs it. Either one is put to the same checks.
    if (!conn) {
      error = conn.error();
    } else if (auto ran = conn->execute_batch(c.sql); !ran) {
      error = ran.error();
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, c.text);
    // The low byte is the primary result code: an extended 266 becomes 10, SQLITE_IOERR.
    EXPECT_EQ(error->code & 0xff, c.code);
  }
}

}  // namespace
}  // namespace pellix::database
