/*
 * Exercises migrate() from migrate.h against real SQLite files in a scratch directory, with both
 * the registered catalogue and altered ones. The fixture opens one connection, and build_to()
 * brings its database to a chosen older revision. A test then plants rows or hand edits and calls
 * migrate(), judging the outcome by message, history rows, user version and structure fingerprint.
 * Tests named after a library from the build before stop just short of the revision they cover, so
 * its backfill of old rows and its handling of later writes are both checked. Index tests query
 * with INDEXED BY, which turns an unusable index into an error instead of a slow scan.
 */
#include "database/migrate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "database/schema.h"
#include "database/scratch_directory.h"
#include "database/sha256.h"
#include "storage/capture_item_walk.h"
#include "storage/capture_store.h"
#include "storage/media_retention.h"

namespace pellix::database {
namespace {


// Turns a result into text so that one EXPECT_EQ covers both outcomes, and a failed expectation
// prints the real cause rather than a bare false.
std::string migration_failure(const DbResult<void>& result) {
  return result ? std::string("<success>") : result.error().message;
}

// The prefix is spelled out rather than taken from kMigrationPrefix, so a change to that constant
// fails these tests instead of passing along with them.
std::string refused(std::string_view cause) { return "Database migration: " + std::string(cause); }

using HistoryRow = std::tuple<std::uint32_t, std::string, std::string, std::int64_t>;

// The latest registered revision, and the id of an entry one beyond it.
const std::uint32_t kLatest = migrations().back().revision;
// Pads the revision with zeros to six digits, in the style of the registered ids: with kLatest at
// 20 this gives "000021_extra". The subtraction is unsigned, so the revision must have at most six
// digits.
std::string extra_id() {
  std::string revision = std::to_string(kLatest + 1);
  return std::string(6 - revision.size(), '0') + revision + "_extra";
}

// A catalogue entry beyond the registered ones, with its text's hash filled in.
struct ExtraMigration {
  // The first three members have no defaults and are filled by position, so their order is part of
  // how the tests build this struct.
  std::string sql;
  std::string sha256;
  // The fingerprint the structure must have once `sql` has run. Tests that expect a refusal may
  // pass the current structure's hash, which cannot match after a CREATE TABLE.
  std::string schema_sha256;
  std::string id = extra_id();
  // Uses kLatest + 1 so that the revisions of the extended catalogue stay consecutive.
  Migration entry() const { return Migration{kLatest + 1, id, sha256, sql, schema_sha256}; }
};

// Gives each test its own directory and a fresh connection, so no database state passes from one
// test to another.
class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override { conn_.emplace(open()); }

  // Reports a failed open with EXPECT, because the ASSERT macros return without a value and cannot
  // be used in a function that returns one.
  Connection open(int flags = kOpenFlags) {
    auto opened = Connection::open(path(), flags);
    EXPECT_TRUE(opened) << opened.error().message;
    return std::move(*opened);
  }
  // The same path on each call within a test, so closing and calling open() again reaches the same
  // database file.
  std::string path() const { return (dir_.path() / "recordings.sqlite3").string(); }
  // Valid only while conn_ holds a connection; a test that resets conn_ must emplace a new one
  // before using this or the helpers built on it.
  Connection& conn() { return *conn_; }

  // A database that the first `revision` entries of the catalogue built.
  void build_to(std::size_t revision) {
    // Relies on entry i of the catalogue being revision i + 1, so first(6) ends at revision 6.
    // With 0 the catalogue is empty, which the refusal cases use to start from a database without
    // migrations. A failed ASSERT leaves this helper, not the test that called it.
    ASSERT_TRUE(migrate(conn(), migrations().first(revision)));
  }

  // Reads the columns by position, so the SELECT list and the types of HistoryRow must keep the
  // same order. Ordering by revision lets tests compare rows with the catalogue index by index.
  std::vector<HistoryRow> history() {
    return conn()
        .query_map(
            "SELECT revision,id,sha256,applied_at_ms FROM pellix_migrations ORDER BY "
            "revision",
            {},
            [](const Row& row) {
              return row.get_all<std::uint32_t, std::string, std::string, std::int64_t>();
            })
        .value();
  }
  std::int64_t user_version() {
    return conn().query_value<std::int64_t>("PRAGMA user_version").value();
  }
  // A hash of the live schema, comparable with the schema_sha256 of a catalogue entry.
  std::string structure() { return schema::fingerprint(conn()).value(); }

  // Runs the full catalogue plus `extra` over a database at the latest revision.
  std::string migrate_with(const ExtraMigration& extra) {
    // Works on a copy, so the registered catalogue stays as it is for the other tests. `extra`
    // outlives the migrate() call, which matters because the entry is built from its strings.
    std::vector<Migration> catalogue(migrations().begin(), migrations().end());
    catalogue.push_back(extra.entry());
    return migration_failure(migrate(conn(), catalogue));
  }

  // Declared before conn_ on purpose: members are destroyed in reverse order, so the connection
  // closes before the directory object goes.
  ScratchDirectory dir_;
  std::optional<Connection> conn_;
};

// Milliseconds since the epoch, the unit of applied_at_ms, so the two can be compared directly.
std::int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST_F(MigrateTest, NewDatabaseGetsEveryMigrationWithItsHistory) {
  // The clock is read on both sides of the migration to bracket the applied time. The bounds are
  // inclusive because everything may finish within one millisecond.
  const std::int64_t before = wall_clock_ms();
  ASSERT_EQ(migration_failure(migrate(conn())), "<success>");
  const std::int64_t after = wall_clock_ms();

  const auto rows = history();
  // Has to stop the test on a mismatch, since the loop uses the row index to read the catalogue.
  ASSERT_EQ(rows.size(), migrations().size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Migration& entry = migrations()[i];
    EXPECT_EQ(std::get<0>(rows[i]), entry.revision);
    EXPECT_EQ(std::get<1>(rows[i]), entry.id);
    EXPECT_EQ(std::get<2>(rows[i]), entry.sha256);
    EXPECT_GE(std::get<3>(rows[i]), before);
    EXPECT_LE(std::get<3>(rows[i]), after);
  }
  EXPECT_EQ(user_version(), kLatest);
  // Ties the registered fingerprint to what the SQL really builds: the last entry must describe
  // the structure that running the whole catalogue leaves.
  EXPECT_EQ(structure(), migrations().back().schema_sha256);
}

// Catches a migration text that was edited without its hash, here with the id of the entry, rather
// than as a general refusal of the whole catalogue.
TEST_F(MigrateTest, CatalogueHashesMatchTheirTexts) {
  for (const Migration& entry : migrations()) {
    EXPECT_EQ(sha256_hex(entry.sql), entry.sha256) << entry.id;
  }
  for (std::size_t i = 0; i < migrations().size(); ++i) {
    // Revisions run 1, 2, 3 and so on without gaps or repeats. The first(n) call in build_to()
    // depends on this.
    EXPECT_EQ(migrations()[i].revision, i + 1) << migrations()[i].id;
  }
}

TEST_F(MigrateTest, CurrentDatabaseIsNotWritten) {
  ASSERT_TRUE(migrate(conn()));
  // Closes the writable connection first, so the read-only one is the only connection to the file
  // when migrate() runs again.
  conn_.reset();
  // Read-only: any write, even BEGIN IMMEDIATE, would fail.
  Connection read_only = open(SQLITE_OPEN_READONLY);
  EXPECT_EQ(migration_failure(migrate(read_only)), "<success>");
}

TEST_F(MigrateTest, OlderDatabaseReceivesOnlyTheMissingRevisions) {
  build_to(6);
  // Keeps whole rows, applied time included, so a row that was deleted and written again would be
  // noticed later.
  const auto first_six = history();
  ASSERT_EQ(first_six.size(), 6u);
  ASSERT_EQ(user_version(), 6);

  ASSERT_EQ(migration_failure(migrate(conn())), "<success>");
  const auto all = history();
  ASSERT_EQ(all.size(), kLatest);
  // The first six rows must be identical, which shows that old revisions were neither run again
  // nor given a new time.
  EXPECT_EQ(std::vector<HistoryRow>(all.begin(), all.begin() + 6), first_six);
  EXPECT_EQ(user_version(), kLatest);
}

// Each case builds a database, changes it in one way and expects a refusal with that cause. The
// refusal must also leave the rows, the structure and the user version alone.
TEST_F(MigrateTest, RefusesDatabasesThatDoNotMatchTheCatalogue) {
  struct Case {
    std::string_view name;
    // Zero means that no migration runs, so the edit is made to an otherwise empty database.
    std::size_t revision;   // built by the catalogue first
    std::string edit;       // then changed by hand
    std::string_view cause;
  };
  // The cases are close neighbours with different causes. Deleting row 8 at revision 8 and adding
  // row 8 at revision 7 both make history and version disagree, while an edited hash or id counts
  // as modified history. A text value in applied_at_ms surfaces as the column read error itself,
  // still behind the usual prefix.
  const Case kCases[] = {
      {"newer", kLatest, "PRAGMA user_version=" + std::to_string(kLatest + 1), kNewerRevisionText},
      {"negative", 8, "PRAGMA user_version=-1", kNewerRevisionText},
      {"empty with revision", 0, "PRAGMA user_version=3", kEmptyWithRevisionText},
      {"unmanaged", 0, "CREATE TABLE recordings (id TEXT PRIMARY KEY)", kUnmanagedText},
      {"history edited", 8, "UPDATE pellix_migrations SET sha256=upper(sha256) WHERE revision=4",
       kHistoryModifiedText},
      {"history id edited", 8, "UPDATE pellix_migrations SET id='000003_x' WHERE revision=3",
       kHistoryModifiedText},
      {"negative time", 8, "UPDATE pellix_migrations SET applied_at_ms=-1 WHERE revision=2",
       kHistoryModifiedText},
      {"history row missing", 8, "DELETE FROM pellix_migrations WHERE revision=8",
       kHistoryDisagreesText},
      {"history row extra", 7,
       "INSERT INTO pellix_migrations VALUES(8,'000008_manual_draft_context','x',0)",
       kHistoryDisagreesText},
      {"history without revision", 8, "PRAGMA user_version=0", kHistoryDisagreesText},
      {"history text revision", 8,
       "UPDATE pellix_migrations SET applied_at_ms='soon' WHERE revision=1",
       "Invalid column type Text at index: 3, name: applied_at_ms"},
      {"index by hand", 8, "CREATE INDEX extra ON recordings(revision)", kStructureDiffersText},
      {"table by hand", 5, "CREATE TABLE notes (id TEXT)", kStructureDiffersText},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The connection is closed before its file is removed, and a new one is opened afterwards.
    // Otherwise the edit of one case would still be there in the next.
    conn_.reset();
    std::filesystem::remove(path());
    conn_.emplace(open());
    build_to(c.revision);
    ASSERT_TRUE(conn().execute_batch(c.edit));
    const std::string before = schema::fingerprint(conn()).value_or("");
    const std::int64_t version = user_version();
    const std::int64_t changes = sqlite3_total_changes64(conn().handle());

    EXPECT_EQ(migration_failure(migrate(conn())), refused(c.cause));
    EXPECT_EQ(sqlite3_total_changes64(conn().handle()), changes);
    EXPECT_EQ(schema::fingerprint(conn()).value_or(""), before);
    EXPECT_EQ(user_version(), version);
  }
}

TEST_F(MigrateTest, ChangedEmbeddedTextIsRefusedBeforeTheDatabaseIsRead) {
  std::vector<Migration> catalogue(migrations().begin(), migrations().end());
  // Index 2 is revision 3. Only the text is replaced and the entry keeps its old sha256, so the
  // two no longer agree.
  std::string edited(catalogue[2].sql);
  // Skips the two dashes and the space after them, then flips the bit that separates upper from
  // lower case in ASCII: 'A' (0x41) would become 'a' (0x61). The length and the SQL's meaning stay
  // the same, so the hash is what gives the change away.
  edited[edited.find("--") + 3] ^= 0x20;  // one byte of a comment
  catalogue[2].sql = edited;
  // Even a database that would be refused for its own reasons reports the catalogue first.
  ASSERT_TRUE(conn().execute_batch("PRAGMA user_version=99"));
  EXPECT_EQ(migration_failure(migrate(conn(), catalogue)), refused(kInvalidCatalogueText));
}

// Runs forbidden statements as one more migration. The cases share one database without a reset,
// so each of them also depends on the one before having been rolled back completely.
TEST_F(MigrateTest, MigrationsCannotTouchHistoryOrTransactions) {
  build_to(kLatest);
  const std::string latest(migrations().back().schema_sha256);
  struct Case {
    std::string_view sql;
    std::string_view cause;
  };
  // SQLite's own message when an authorizer denies a statement. A denied function is reported with
  // its name instead, which is why the last case has its own text.
  constexpr std::string_view kDenied = "not authorized";
  // Each batch first creates a table, so there is work to undo when the second statement is
  // refused. The mixed-case Pellix_Migrations names the same table, because SQLite ignores ASCII
  // case in names.
  const Case kCases[] = {
      {"CREATE TABLE extra (x); COMMIT;", kDenied},
      {"CREATE TABLE extra (x); PRAGMA foreign_keys=1;", kDenied},
      {"CREATE TABLE extra (x); INSERT INTO pellix_migrations VALUES(99,'x','y',0);", kDenied},
      {"CREATE TABLE extra (x); DELETE FROM Pellix_Migrations;", kDenied},
      {"CREATE TABLE extra (x); CREATE INDEX h ON pellix_migrations(sha256);", kDenied},
      {"CREATE TABLE extra (x); CREATE TEMP TABLE t (x);", kDenied},
      {"CREATE TABLE extra (x); SAVEPOINT s;", kDenied},
      {"CREATE TABLE extra (x); ATTACH ':memory:' AS other;", kDenied},
      {"CREATE TABLE extra (x); DROP TABLE pellix_migrations;", kDenied},
      {"CREATE TABLE extra (x); ALTER TABLE pellix_migrations ADD COLUMN y;", kDenied},
      {"CREATE TABLE extra (x); SELECT LOAD_EXTENSION('x');",
       "not authorized to use function: LOAD_EXTENSION"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    // Registers the structure without the extra table, so a batch that got past the authorizer
    // could not pass the structure check and count as a success.
    ExtraMigration extra{std::string(c.sql), sha256_hex(c.sql), latest};
    EXPECT_EQ(migrate_with(extra), refused(c.cause));
    // Autocommit being on means that no transaction was left open; otherwise the next case could
    // not begin its own.
    EXPECT_TRUE(conn().is_autocommit());
    EXPECT_EQ(user_version(), kLatest);
    EXPECT_EQ(history().size(), kLatest);
    EXPECT_EQ(structure(), latest);  // the table created before the refusal is gone too
  }
}

TEST_F(MigrateTest, MigrationWithUnregisteredStructureIsRolledBack) {
  build_to(kLatest);
  const std::string sql = "CREATE TABLE extra (x);";
  // The text's hash is right and the structure's is not, as it describes the database before the
  // table is added. The refusal must therefore come from the check made after the batch has run.
  ExtraMigration extra{sql, sha256_hex(sql), std::string(migrations().back().schema_sha256)};
  EXPECT_EQ(migrate_with(extra), refused(kUnexpectedStructureText));
  EXPECT_EQ(structure(), migrations().back().schema_sha256);
  EXPECT_EQ(user_version(), kLatest);

  // Registered with the structure it makes, the same migration applies.
  Connection probe = Connection::open((dir_.path() / "probe.sqlite3").string(), kOpenFlags).value();
  // Runs the bare texts without migrate(), so the probe has no history rows and no user version.
  // Its fingerprint can still serve for the migrated database because it depends on the structure
  // alone.
  for (const Migration& entry : migrations()) ASSERT_TRUE(probe.execute_batch(entry.sql));
  ASSERT_TRUE(probe.execute_batch(sql));
  extra.schema_sha256 = schema::fingerprint(probe).value();
  // The same CREATE TABLE runs on the same database that refused it above. It would fail with an
  // existing table if the earlier attempt had left anything behind.
  EXPECT_EQ(migrate_with(extra), "<success>");
  EXPECT_EQ(user_version(), kLatest + 1);
  EXPECT_EQ(std::get<1>(history().back()), extra_id());
}

TEST_F(MigrateTest, ForeignKeyEnforcementComesBackAfterSuccessAndFailure) {
  // This setting belongs to the connection, and SQLite ignores a change to it inside a
  // transaction. Whatever migrate() does to it must therefore be undone outside the transaction,
  // after a commit and after a rollback alike.
  ASSERT_TRUE(conn().execute_batch("PRAGMA foreign_keys=ON"));
  ASSERT_TRUE(migrate(conn()));
  EXPECT_TRUE(conn().query_value<bool>("PRAGMA foreign_keys").value());

  const std::string sql = "CREATE TABLE extra (x); COMMIT;";
  ExtraMigration extra{sql, sha256_hex(sql), std::string(migrations().back().schema_sha256)};
  // Only the fact of failure matters here, because the exact cause of a denied COMMIT is checked
  // with the other forbidden statements.
  EXPECT_NE(migrate_with(extra), "<success>");
  EXPECT_TRUE(conn().query_value<bool>("PRAGMA foreign_keys").value());
}

TEST_F(MigrateTest, ForeignKeyViolationsRollTheMigrationsBack) {
  build_to(kLatest);
  // The child row refers to parent 7, which does not exist. The statements themselves succeed
  // while enforcement is off, so the violation has to be found by a separate check before the
  // commit.
  const std::string sql =
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (parent_id INTEGER REFERENCES parent(id));"
      "INSERT INTO child VALUES (7);";
  Connection probe = Connection::open((dir_.path() / "probe.sqlite3").string(), kOpenFlags).value();
  for (const Migration& entry : migrations()) ASSERT_TRUE(probe.execute_batch(entry.sql));
  ASSERT_TRUE(probe.execute_batch(sql));
  // Takes the true fingerprint from the probe, so the structure check passes and the foreign key
  // check is left as the cause of the refusal.
  ExtraMigration extra{sql, sha256_hex(sql), schema::fingerprint(probe).value()};
  EXPECT_EQ(migrate_with(extra), refused(kForeignKeyViolationText));
  EXPECT_EQ(structure(), migrations().back().schema_sha256);
}

// --- what the migrations do to rows ---

TEST_F(MigrateTest, DataMigrationsRewriteOnlyWhatTheyRepair) {
  // Starts at revision 1 because the rows below must exist before the later data migrations run.
  // The inserts name no columns, so they also depend on the table layouts of that revision.
  build_to(1);
  // Rows that need a repair stand beside near misses. Setting a lacks a speed, b has one and c is
  // not an object. Recording r1 has a capture item whose media is being removed, r2 has one too
  // but is deleted, and r3 has none.
  ASSERT_TRUE(conn().execute_batch(R"sql(
    INSERT INTO ai_settings VALUES('a','{"summary_inference":{"provider":"x"}}');
    INSERT INTO ai_settings VALUES('b','{"summary_inference":{"provider":"x","speed":"fast"}}');
    INSERT INTO ai_settings VALUES('c','{"summary_inference":"none"}');
    INSERT INTO recordings VALUES('r1','{"state":"Recording","error":null,"revision":3}',3,0);
    INSERT INTO recordings VALUES('r2','{"state":"Recording","error":null,"revision":3}',3,1);
    INSERT INTO recordings VALUES('r3','{"state":"Recording","error":null,"revision":3}',3,0);
    INSERT INTO capture_items VALUES('r1','{"state":"ready","media_retention":"removing","revision":1}',0);
    INSERT INTO capture_items VALUES('r2','{"state":"ready","media_retention":"removing","revision":1}',0);
    INSERT INTO capture_items VALUES('c1','{"state":"Capturing","media_retention":"discarded","revision":4,"settings":{}}',0);
    INSERT INTO capture_items VALUES('c2','{"state":"Capturing","media_retention":"kept","revision":4,"settings":{}}',0);
    INSERT INTO analysis_plans VALUES('p','o','{"jobs":[{"executor":{"selection":{},"model":{}}},{"executor":{"selection":{"speed":"fast"},"model":{}}}]}');
  )sql"));
  ASSERT_TRUE(migrate(conn()));
  auto body = [&](std::string_view sql) { return conn().query_value<std::string>(sql).value(); };

  // Bodies are compared as exact text, so the place where a new key is added is checked along with
  // its value.
  EXPECT_EQ(body("SELECT body FROM ai_settings WHERE id='a'"),
            R"({"summary_inference":{"provider":"x","speed":"standard"}})");
  EXPECT_EQ(body("SELECT body FROM ai_settings WHERE id='b'"),
            R"({"summary_inference":{"provider":"x","speed":"fast"}})");
  EXPECT_EQ(body("SELECT body FROM ai_settings WHERE id='c'"), R"({"summary_inference":"none"})");

  EXPECT_EQ(body("SELECT snapshot FROM recordings WHERE id='r1'"),
            R"({"state":"Failed","error":"media_recovery_discarded","revision":4})");
  // The revision is kept both in the snapshot and in its own column, and the repair has to move
  // both from 3 to 4.
  EXPECT_EQ(conn().query_value<std::int64_t>("SELECT revision FROM recordings WHERE id='r1'"), 4);
  EXPECT_EQ(body("SELECT snapshot FROM recordings WHERE id='r2'"),
            R"({"state":"Recording","error":null,"revision":3})");  // soft-deleted
  EXPECT_EQ(body("SELECT snapshot FROM recordings WHERE id='r3'"),
            R"({"state":"Recording","error":null,"revision":3})");  // no capture item

  // Revision 3 writes "Failed", revision 4 turns it into the capture spelling; one increase each.
  EXPECT_EQ(body("SELECT json_extract(body,'$.state')||json_extract(body,'$.revision')||"
                 "json_extract(body,'$.error') FROM capture_items WHERE id='c1'"),
            "failed6media_recovery_discarded");
  // Item c2 started with empty settings, so the whole options object comes from the migration's
  // defaults.
  EXPECT_EQ(body("SELECT json_extract(body,'$.settings.translation_options') FROM capture_items "
                 "WHERE id='c2'"),
            R"({"style_id":"standard","wording":"natural","english_variant":"unspecified"})");

  // A missing speed becomes "standard", but the second job keeps "fast" even though its model is
  // given only "standard" as a supported speed. Both jobs also gain explicit null translation and
  // summary entries.
  EXPECT_EQ(
      body("SELECT body FROM analysis_plans WHERE id='p'"),
      R"({"jobs":[{"executor":{"selection":{"speed":"standard"},"model":{"supported_speeds":["standard"]}},"translation":null,"summary":null},{"executor":{"selection":{"speed":"fast"},"model":{"supported_speeds":["standard"]}},"translation":null,"summary":null}]})");
}

TEST_F(MigrateTest, JobStateColumnFollowsEveryBodyAndSkipsUnreadableOnes) {
  build_to(8);
  // Transcription runs keep their state at the top level of the body, the other two kinds under
  // "job". The last three rows have no state to find: one is cut short, one is binary and one is
  // valid JSON without the key.
  ASSERT_TRUE(conn().execute_batch(R"sql(
    INSERT INTO visual_jobs(id,item_id,body) VALUES('v','I','{"job":{"state":"Queued"},"manual":true}');
    INSERT INTO summary_jobs(id,recording_id,body) VALUES('s','R','{"job":{"state":"Running"}}');
    INSERT INTO transcription_runs(id,recording_id,body) VALUES('t','R','{"state":"WaitingForProvider"}');
    INSERT INTO visual_jobs(id,item_id,body) VALUES('bad','I','{"job":{"state":');
    INSERT INTO visual_jobs(id,item_id,body) VALUES('blob','I',x'7b00ff');
    INSERT INTO visual_jobs(id,item_id,body) VALUES('none','I','{"job":{}}');
  )sql"));
  ASSERT_EQ(migration_failure(migrate(conn())), "<success>");

  // The inner join needs a state row for each job asked about. A job whose body cannot be read
  // must therefore have a row with a null state, not no row at all.
  auto state_of = [&](std::string_view id) {
    return conn()
        .query_value<std::optional<std::string>>(
            "SELECT s.state FROM analysis_jobs j JOIN analysis_job_states s ON "
            "s.sequence=j.sequence WHERE j.id=?1",
            {id})
        .value();
  };
  struct Case {
    std::string_view id;
    std::optional<std::string> state;
  };
  const Case kCases[] = {{"v", "Queued"},   {"s", "Running"}, {"t", "WaitingForProvider"},
                         {"bad", std::nullopt}, {"blob", std::nullopt}, {"none", std::nullopt}};
  for (const Case& c : kCases) EXPECT_EQ(state_of(c.id), c.state) << c.id;

  // The column follows every later write, and a body that cannot be read is still stored.
  ASSERT_TRUE(conn().execute("UPDATE visual_jobs SET body='{\"job\":{\"state\":\"Failed\"}}' WHERE id='bad'"));
  EXPECT_EQ(state_of("bad"), "Failed");
  // A readable body replaced by an unreadable one must clear the state, or the column would go on
  // reporting a state that the body no longer holds.
  ASSERT_TRUE(conn().execute("UPDATE visual_jobs SET body='not json' WHERE id='v'"));
  EXPECT_EQ(state_of("v"), std::nullopt);
  ASSERT_TRUE(conn().execute(
      "INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES('late','I','visual','[')"));
  // The migration left three null states: bad, blob and none. Since then bad has gained a state, v
  // has lost its own and late has arrived unreadable, so 3 - 1 + 1 + 1 = 4.
  EXPECT_EQ(
      conn().query_value<std::int64_t>("SELECT count(*) FROM analysis_job_states WHERE state IS NULL"),
      4);

  // The test on state='Queued' alone would select the same rows. SQLite decides whether a partial
  // index applies from the conditions as written, so the wider one has to be spelled out for such
  // an index to be used. Column 3 of the plan holds its readable text.
  const auto plan = conn().query_map(
      "EXPLAIN QUERY PLAN SELECT count(*) FROM analysis_job_states WHERE (state IS NULL OR state "
      "NOT IN ('Cancelled','Succeeded')) AND state='Queued' AND work_type='visual'",
      {}, [](const Row& row) { return row.get<std::string>(3); });
  ASSERT_TRUE(plan);
  ASSERT_FALSE(plan->empty());
  EXPECT_NE(plan->front().find("analysis_job_states_open"), std::string::npos) << plan->front();
}

TEST_F(MigrateTest, ALibraryFromTheBuildBeforeIndexesItsSettledVisualJobsNewestFirst) {
  build_to(14);
  // The insertion order sets the sequence that the query below sorts by: done comes before failed.
  // The summary job is settled too, but it is of another work type and must stay out.
  ASSERT_TRUE(conn().execute_batch(R"sql(
    INSERT INTO visual_jobs(id,item_id,body) VALUES('done','I','{"job":{"state":"Succeeded"}}');
    INSERT INTO visual_jobs(id,item_id,body) VALUES('queued','I','{"job":{"state":"Queued"}}');
    INSERT INTO summary_jobs(id,recording_id,body) VALUES('summary','R','{"job":{"state":"Failed"}}');
    INSERT INTO visual_jobs(id,item_id,body) VALUES('failed','I','{"job":{"state":"Failed"}}');
    INSERT INTO visual_jobs(id,item_id,body) VALUES('torn','I','{"job":{"state":');
    INSERT INTO visual_jobs(id,item_id,body) VALUES('running','I','{"job":{"state":"Running"}}');
  )sql"));
  ASSERT_EQ(migration_failure(migrate(conn())), "<success>");

  // The overview's condition reads the index (INDEXED BY fails a query that cannot), newest
  // first, and the index follows every later write.
  const std::string settled =
      "SELECT group_concat(id) FROM (SELECT j.id FROM analysis_job_states s INDEXED BY "
      "analysis_job_states_settled_visual JOIN analysis_jobs j ON j.sequence=s.sequence WHERE "
      "s.work_type='visual' AND s.state NOT IN ('Queued','Running','Cancelling') ORDER BY "
      "s.sequence DESC)";
  // Queued and running are excluded by name. The torn job drops out because its state is null and
  // a null NOT IN a list is not true. That leaves failed, the newer one, before done.
  EXPECT_EQ(conn().query_value<std::string>(settled).value_or("<failed>"), "failed,done");
  // Moves one job into the index and two out of it: running becomes settled, done is active again
  // and failed loses its state with its body.
  ASSERT_TRUE(conn().execute_batch(R"sql(
    UPDATE visual_jobs SET body='{"job":{"state":"Cancelled"}}' WHERE id='running';
    UPDATE visual_jobs SET body='{"job":{"state":"Running"}}' WHERE id='done';
    UPDATE visual_jobs SET body='{"job":' WHERE id='failed';
  )sql"));
  EXPECT_EQ(conn().query_value<std::string>(settled).value_or("<failed>"), "running");
}

TEST_F(MigrateTest, ALibraryFromTheBuildBeforeIndexesItsWaitingAndUnreadablePlans) {
  build_to(15);
  // The last row is readable but has no "live" key. It belongs to neither index, because a null
  // compared with 0 is not true and the body is still valid JSON.
  ASSERT_TRUE(conn().execute_batch(R"sql(
    INSERT INTO analysis_plans(id,owner_id,body) VALUES('waits','I','{"live":0}');
    INSERT INTO analysis_plans(id,owner_id,body) VALUES('live','I','{"live":1}');
    INSERT INTO analysis_plans(id,owner_id,body) VALUES('torn','I','{"live":');
    INSERT INTO analysis_plans(id,owner_id,body) VALUES('bare','I','{}');
  )sql"));
  ASSERT_EQ(migration_failure(migrate(conn())), "<success>");

  // The count's conditions read the indexes (INDEXED BY fails a query that cannot), and the
  // indexes follow every later write.
  const std::string waiting =
      "SELECT group_concat(id) FROM (SELECT p.id FROM analysis_plans p INDEXED BY "
      "analysis_plans_not_live WHERE CASE WHEN json_valid(p.body) THEN "
      "json_extract(p.body,'$.live')=0 ELSE 0 END ORDER BY p.id)";
  const std::string unreadable =
      "SELECT group_concat(id) FROM (SELECT p.id FROM analysis_plans p INDEXED BY "
      "analysis_plans_unreadable WHERE NOT json_valid(p.body) ORDER BY p.id)";
  // The CASE makes sure that json_extract() sees only valid JSON, since it raises an error on a
  // torn body. A plain AND would not guarantee that order.
  EXPECT_EQ(conn().query_value<std::string>(waiting).value_or("<failed>"), "waits");
  EXPECT_EQ(conn().query_value<std::string>(unreadable).value_or("<failed>"), "torn");
  ASSERT_TRUE(conn().execute_batch(R"sql(
    UPDATE analysis_plans SET body='{"live":0}' WHERE id='live';
    UPDATE analysis_plans SET body='{"live":' WHERE id='waits';
    UPDATE analysis_plans SET body='{"live":0}' WHERE id='torn';
  )sql"));
  // After the writes live has the value 0 and torn has been mended to 0, while waits can no longer
  // be read and moves to the other index.
  EXPECT_EQ(conn().query_value<std::string>(waiting).value_or("<failed>"), "live,torn");
  EXPECT_EQ(conn().query_value<std::string>(unreadable).value_or("<failed>"), "waits");
}

TEST_F(MigrateTest, ALibraryFromTheBuildBeforeIndexesItsDeletedInputs) {
  build_to(16);
  // The deleted row has a torn body to show that this index looks only at the flag. The row called
  // fresh leaves the flag out and must count as not deleted.
  ASSERT_TRUE(conn().execute_batch(R"sql(
    INSERT INTO manual_inputs(id,body,deleted) VALUES('kept','{}',0);
    INSERT INTO manual_inputs(id,body,deleted) VALUES('gone','{"torn":',1);
    INSERT INTO manual_inputs(id,body) VALUES('fresh','{}');
  )sql"));
  ASSERT_EQ(migration_failure(migrate(conn())), "<success>");

  // INDEXED BY fails a query that cannot read the index; the index follows every later write.
  const std::string deleted =
      "SELECT group_concat(id) FROM (SELECT id FROM manual_inputs INDEXED BY "
      "manual_inputs_deleted WHERE deleted=1 ORDER BY id)";
  EXPECT_EQ(conn().query_value<std::string>(deleted).value_or("<failed>"), "gone");
  // Covers the three ways the index can change: a row flagged later, a flagged row removed for
  // good and a row inserted with the flag already set.
  ASSERT_TRUE(conn().execute_batch(R"sql(
    UPDATE manual_inputs SET deleted=1 WHERE id='kept';
    DELETE FROM manual_inputs WHERE id='gone';
    INSERT INTO manual_inputs(id,body,deleted) VALUES('later','{}',1);
  )sql"));
  EXPECT_EQ(conn().query_value<std::string>(deleted).value_or("<failed>"), "kept,later");
}

// A library from the build before gets each job's creation time and each capture item's kind
// in columns as their bodies say them (none where a body has not the shape), and every later
// write of a body, through whichever table or view, leaves the columns saying what it says.
TEST_F(MigrateTest, ALibraryFromTheBuildBeforeKeepsJobTimesAndItemKindsBesideTheirBodies) {
  build_to(18);
  // Each odd row breaks one condition. The job called other carries the id "s" in its body, text
  // has its time as a string, below has a negative time and untimed has none. Among the items,
  // numbered has a valid kind but a title that is not a string.
  ASSERT_TRUE(conn().execute_batch(R"sql(
    INSERT INTO summary_jobs(id,recording_id,body) VALUES('s','R','{"job":{"id":"s","state":"Queued","created_at_ms":5}}');
    INSERT INTO transcription_runs(id,recording_id,body) VALUES('r','R','{"id":"r","state":"Running","created_at_ms":7}');
    INSERT INTO visual_jobs(id,item_id,body) VALUES('v','I','{"job":{"id":"v","state":"Queued","created_at_ms":9}}');
    INSERT INTO summary_jobs(id,recording_id,body) VALUES('torn','R','{"job":');
    INSERT INTO summary_jobs(id,recording_id,body) VALUES('other','R','{"job":{"id":"s","state":"Queued","created_at_ms":5}}');
    INSERT INTO transcription_runs(id,recording_id,body) VALUES('text','R','{"id":"text","state":"Queued","created_at_ms":"7"}');
    INSERT INTO transcription_runs(id,recording_id,body) VALUES('below','R','{"id":"below","state":"Queued","created_at_ms":-1}');
    INSERT INTO transcription_runs(id,recording_id,body) VALUES('untimed','R','{"id":"untimed","state":"Queued"}');
    INSERT INTO capture_items(id,body) VALUES('audio','{"title":"A","kind":"audio"}');
    INSERT INTO capture_items(id,body) VALUES('screen','{"title":"B","kind":"screen"}');
    INSERT INTO capture_items(id,body) VALUES('torn','{"title":');
    INSERT INTO capture_items(id,body) VALUES('numbered','{"title":3,"kind":"audio"}');
    INSERT INTO capture_items(id,body) VALUES('kindless','{"title":"C"}');
  )sql"));
  ASSERT_EQ(migration_failure(migrate(conn())), "<success>");

  // Each job's time (or "-") in id order, then each item's kind (or "-") in id order: the overview
  // reads them through their indexes (INDEXED BY fails a query that cannot).
  const auto columns = [&] {
    // Joins jobs and items into one line, so a write that disturbs a row it should not touch shows
    // up in the same comparison.
    return conn()
               .query_value<std::string>(
                   "SELECT group_concat(j.id||'='||COALESCE(s.created_at_ms,'-')||':'||"
                   "COALESCE(s.state,'-'),' ') FROM (SELECT id,sequence FROM analysis_jobs ORDER "
                   "BY id) j JOIN analysis_job_states s ON s.sequence=j.sequence")
               .value_or("<failed>") +
           " | " +
           conn()
               .query_value<std::string>(
                   "SELECT group_concat(id||'='||COALESCE(checked_kind,'-'),' ') FROM (SELECT "
                   "id,checked_kind FROM capture_items INDEXED BY capture_items_kinds ORDER BY "
                   "id)")
               .value_or("<failed>");
  };
  // A job reads as id=time:state. The time and the state are judged apart: other, text and below
  // lose their time but keep Queued, while torn loses both.
  EXPECT_EQ(columns(),
            "below=-:Queued other=-:Queued r=7:Running s=5:Queued text=-:Queued torn=-:- "
            "untimed=-:Queued v=9:Queued | audio=audio kindless=- numbered=- screen=screen "
            "torn=-");

  // One write and the complete picture expected after it. The writes add up on a single database,
  // so their order matters and each expected text includes the effects of those before it.
  struct Write {
    const char* name;
    const char* sql;
    const char* columns;
  };
  // The direct change to analysis_job_states makes s read 6:Cancelled although its body still says
  // Failed, so the time must survive a state that runs ahead of the body. The upserts matter
  // because an insert that hits a conflict takes the update path. The flag change on numbered must
  // not give it a kind.
  const Write kWrites[] = {
      {"a summary rewritten through its view",
       R"(UPDATE summary_jobs SET body='{"job":{"id":"s","state":"Failed","created_at_ms":6}}' WHERE id='s')",
       "below=-:Queued other=-:Queued r=7:Running s=6:Failed text=-:Queued torn=-:- "
       "untimed=-:Queued v=9:Queued | audio=audio kindless=- numbered=- screen=screen torn=-"},
      {"a run's body edited in place",
       R"(UPDATE analysis_jobs SET body=json_set(body,'$.created_at_ms',70,'$.state','Succeeded') WHERE id='r')",
       "below=-:Queued other=-:Queued r=70:Succeeded s=6:Failed text=-:Queued torn=-:- "
       "untimed=-:Queued v=9:Queued | audio=audio kindless=- numbered=- screen=screen torn=-"},
      {"a torn body mended and a good one torn",
       R"(UPDATE summary_jobs SET body='{"job":{"id":"torn","state":"Queued","created_at_ms":1}}' WHERE id='torn';
          UPDATE visual_jobs SET body='{"job":' WHERE id='v')",
       "below=-:Queued other=-:Queued r=70:Succeeded s=6:Failed text=-:Queued torn=1:Queued "
       "untimed=-:Queued v=-:- | audio=audio kindless=- numbered=- screen=screen torn=-"},
      {"a job upserted",
       R"(INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES('v','I','visual','{"job":{"id":"v","state":"Running","created_at_ms":2}}') ON CONFLICT(id) DO UPDATE SET body=excluded.body)",
       "below=-:Queued other=-:Queued r=70:Succeeded s=6:Failed text=-:Queued torn=1:Queued "
       "untimed=-:Queued v=2:Running | audio=audio kindless=- numbered=- screen=screen torn=-"},
      {"a state settled without its body keeps the body's time",
       R"(UPDATE analysis_job_states SET state='Cancelled',body_behind=1 WHERE sequence=(SELECT sequence FROM analysis_jobs WHERE id='s'))",
       "below=-:Queued other=-:Queued r=70:Succeeded s=6:Cancelled text=-:Queued torn=1:Queued "
       "untimed=-:Queued v=2:Running | audio=audio kindless=- numbered=- screen=screen torn=-"},
      {"a new job of each work type",
       R"(INSERT INTO transcription_runs(id,recording_id,body) VALUES('r2','R','{"id":"r2","state":"Queued","created_at_ms":11}');
          INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES('m','M','manual','{"job":{"id":"m","state":"Queued","created_at_ms":12}}'))",
       "below=-:Queued m=12:Queued other=-:Queued r=70:Succeeded r2=11:Queued s=6:Cancelled "
       "text=-:Queued torn=1:Queued untimed=-:Queued v=2:Running | audio=audio kindless=- "
       "numbered=- screen=screen torn=-"},
      {"items rewritten, mended, torn and added",
       R"(UPDATE capture_items SET body='{"title":"A","kind":"snapshot"}' WHERE id='audio';
          UPDATE capture_items SET body='{"title":"T","kind":"audio"}' WHERE id='torn';
          UPDATE capture_items SET body='{"kind":' WHERE id='screen';
          INSERT INTO capture_items(id,body) VALUES('new','{"title":"N","kind":"screen"}') ON CONFLICT(id) DO UPDATE SET body=excluded.body;
          INSERT INTO capture_items(id,body) VALUES('kindless','{"title":"C","kind":"audio"}') ON CONFLICT(id) DO UPDATE SET body=excluded.body;
          UPDATE capture_items SET deleted=1 WHERE id='numbered')",
       "below=-:Queued m=12:Queued other=-:Queued r=70:Succeeded r2=11:Queued s=6:Cancelled "
       "text=-:Queued torn=1:Queued untimed=-:Queued v=2:Running | audio=snapshot "
       "kindless=audio new=screen numbered=- screen=- torn=audio"},
  };
  for (const auto& write : kWrites) {
    // Puts the name of the write into the failure message, as the long column texts alone would
    // not show which step went wrong.
    SCOPED_TRACE(write.name);
    ASSERT_TRUE(conn().execute_batch(write.sql));
    EXPECT_EQ(columns(), write.columns);
  }
}

// A library from the build before gets each live item's kind, as its writer spells a body (read as
// bytes, whatever the row holds), in the index the listing's pages walk; any other body is held
// there without a kind (so a page reads it whole), a deleted item not at all, and every later
// write of a body is followed.
TEST_F(MigrateTest, ALibraryFromTheBuildBeforeIndexesTheKindsItsItemsAreWrittenWith) {
  build_to(19);
  // Most rows differ in one detail from the spelling the writer uses: key order, a space after the
  // colon, an escape in the id or the kind, an unknown kind or no closing quote. The row called
  // cut is torn only after its kind is complete, and blob holds the same bytes under another type.
  ASSERT_TRUE(conn().execute_batch(R"sql(
    INSERT INTO capture_items(id,body) VALUES('audio','{"id":"audio","kind":"audio","title":"A"}');
    INSERT INTO capture_items(id,body) VALUES('shot','{"id":"shot","kind":"snapshot"}');
    INSERT INTO capture_items(id,body) VALUES('empty_id','{"id":"","kind":"screen"}');
    INSERT INTO capture_items(id,body) VALUES('cut','{"id":"cut","kind":"screen","ti');
    INSERT INTO capture_items(id,body) VALUES('kind_last','{"id":"kind_last","title":"T","kind":"audio"}');
    INSERT INTO capture_items(id,body) VALUES('spaced','{"id": "spaced","kind":"audio"}');
    INSERT INTO capture_items(id,body) VALUES('escaped_id','{"id":"esc\"aped","kind":"audio"}');
    INSERT INTO capture_items(id,body) VALUES('escaped_kind','{"id":"escaped_kind","kind":"aud\u0069o"}');
    INSERT INTO capture_items(id,body) VALUES('unknown','{"id":"unknown","kind":"hologram"}');
    INSERT INTO capture_items(id,body) VALUES('unended','{"id":"unended","kind":"audio');
    INSERT INTO capture_items(id,body) VALUES('blob',CAST('{"id":"blob","kind":"audio"}' AS BLOB));
    INSERT INTO capture_items(id,body) VALUES('junk','junk');
    INSERT INTO capture_items(id,body,deleted) VALUES('gone','{"id":"gone","kind":"audio"}',1);
  )sql"));
  ASSERT_EQ(migration_failure(migrate(conn())), "<success>");

  // The live items the index holds under no kind, then under each kind, in id order: as the
  // listing's walk reads it (INDEXED BY fails a query that cannot read the index).
  const auto kinds = [&] {
    // Builds four groups in a fixed order: no kind, audio, snapshot, screen. An empty group gives
    // an empty text through COALESCE, because group_concat() over no rows is null.
    std::string held;
    for (const char* kind : {" IS NULL", "='audio'", "='snapshot'", "='screen'"}) {
      // The query takes its expression from the store's constant. SQLite uses an index on an
      // expression only when the query writes that expression in the same way, so this also shows
      // that the store and the migration agree.
      held += conn()
                  .query_value<std::string>(
                      "SELECT COALESCE(group_concat(id,','),'') FROM (SELECT id FROM "
                      "capture_items INDEXED BY capture_items_listing WHERE (" +
                      std::string(capture::store::kListedKindExpression) + ")" + kind +
                      " AND deleted=0 ORDER BY id)")
                  .value_or("<failed>") +
              " | ";
    }
    return held;
  };
  // The row cut has a kind although its JSON is invalid, because the bytes up to the closing quote
  // of the kind are enough. The row unended lacks that quote and has none. The deleted row appears
  // in no group.
  EXPECT_EQ(kinds(),
            "escaped_id,escaped_kind,junk,kind_last,spaced,unended,unknown | audio,blob | shot | "
            "cut,empty_id | ");
  // Moves rows between all the groups: audio to screen, junk from no kind to audio, and shot to no
  // kind as its body now ends before one. Changing the flag takes cut out of the index and brings
  // gone into it.
  ASSERT_TRUE(conn().execute_batch(R"sql(
    UPDATE capture_items SET body='{"id":"audio","kind":"screen"}' WHERE id='audio';
    UPDATE capture_items SET body='{"id":"junk","kind":"audio"}' WHERE id='junk';
    UPDATE capture_items SET body='{"id":"shot"' WHERE id='shot';
    UPDATE capture_items SET deleted=1 WHERE id='cut';
    UPDATE capture_items SET deleted=0 WHERE id='gone';
    INSERT INTO capture_items(id,body) VALUES('new','{"id":"new","kind":"snapshot","title":"N"}');
  )sql"));
  EXPECT_EQ(kinds(),
            "escaped_id,escaped_kind,kind_last,shot,spaced,unended,unknown | blob,gone,junk | new "
            "| audio,empty_id | ");
}

// An index over the items' bodies that a build added, and the store's condition that names it.
struct ItemIndexCase {
  // Becomes the last part of the test's name, where googletest accepts only letters, digits and
  // underscores.
  const char* name;
  std::uint32_t before;  // the last revision without the index
  const char* index;
  // The store's own text, not a copy, so a change to the condition that the index cannot serve
  // fails the test.
  std::string_view condition;
  // The media states the index holds: `first` and `second` (the same state when it holds one).
  const char* first;
  // Must be given even when the index holds a single state; both markers are then replaced by the
  // same text.
  const char* second;
};

// Runs the same scenario for each index and adds to the fixture only the means to fill in that
// case's media states.
class ItemIndexMigrateTest : public MigrateTest,
                             public ::testing::WithParamInterface<ItemIndexCase> {
 protected:
  // `sql` with %1 and %2 standing for the case's two states.
  static std::string with_states(std::string sql) {
    const std::pair<std::string_view, std::string_view> marks[] = {{"%1", GetParam().first},
                                                                   {"%2", GetParam().second}};
    for (const auto& [mark, state] : marks) {
      // The search goes on from where the replacement starts, so a state must not contain its own
      // marker or the loop would never end. The text goes into the SQL unescaped, which suits
      // plain words such as "removing".
      for (auto at = sql.find(mark); at != std::string::npos; at = sql.find(mark, at)) {
        sql.replace(at, mark.size(), state);
      }
    }
    return sql;
  }
};

TEST_P(ItemIndexMigrateTest,
       ALibraryFromTheBuildBeforeIndexesItsItemsAndTheIndexFollowsEveryWrite) {
  const ItemIndexCase& c = GetParam();
  build_to(c.before);
  // The first two rows belong in the index, and a parent_id of null counts as having no parent.
  // The others must stay out: another media state, a real parent, a deleted row, a torn body and
  // bytes that are not JSON.
  ASSERT_TRUE(conn().execute_batch(with_states(R"sql(
    INSERT INTO capture_items VALUES('pending','{"media_retention":"%1"}',0);
    INSERT INTO capture_items VALUES('removing','{"parent_id":null,"media_retention":"%2"}',0);
    INSERT INTO capture_items VALUES('kept','{"media_retention":"saved"}',0);
    INSERT INTO capture_items VALUES('child','{"parent_id":"p","media_retention":"%2"}',0);
    INSERT INTO capture_items VALUES('gone','{"media_retention":"%1"}',1);
    INSERT INTO capture_items VALUES('torn','{"media_retention":"%2',0);
    INSERT INTO capture_items VALUES('blob',x'7b00ff',0);
  )sql")));
  ASSERT_EQ(migration_failure(migrate(conn())), "<success>");

  // The store's own condition reads the index (INDEXED BY fails a query that cannot), which
  // follows every later write, a body that cannot be read included.
  const std::string indexed =
      "SELECT group_concat(id) FROM (SELECT id FROM capture_items INDEXED BY " +
      std::string(c.index) + " WHERE " + std::string(c.condition) + " ORDER BY id)";
  EXPECT_EQ(conn().query_value<std::string>(indexed).value_or("<failed>"), "pending,removing");
  // Only kept enters the index. The row pending leaves with its torn body, removing leaves because
  // it is deleted, and late shows that an unreadable body can be stored without failing the
  // insert.
  ASSERT_TRUE(conn().execute_batch(with_states(R"sql(
    UPDATE capture_items SET body='{"media_retention":"%1"}' WHERE id='kept';
    UPDATE capture_items SET body='{"media_retention":' WHERE id='pending';
    UPDATE capture_items SET deleted=1 WHERE id='removing';
    INSERT INTO capture_items(id,body,deleted) VALUES('late','[',0);
  )sql")));
  EXPECT_EQ(conn().query_value<std::string>(indexed).value_or("<failed>"), "kept");
}

// The revision in each case is the last one before its index exists, so the rows are already there
// when the index is built.
INSTANTIATE_TEST_SUITE_P(
    Indexes, ItemIndexMigrateTest,
    ::testing::Values(ItemIndexCase{"PendingMediaRemovals", 11, "capture_items_removals",
                                    capture::store::kMediaRemovalsCondition, "discard_pending",
                                    "removing"},
                      ItemIndexCase{"UndecidedCaptures", 12, "capture_items_undecided",
                                    capture::store::kUndecidedItemsCondition, "awaiting_decision",
                                    "awaiting_decision"}),
    [](const ::testing::TestParamInfo<ItemIndexCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(MigrateTest, CompatibilityViewsWriteThroughToTheJobsTable) {
  build_to(kLatest);
  // Uses the three old names and the table itself in turn. The dependencies name v1 once as the
  // dependent job and once as the one depended on, so the delete below has both directions to
  // clear.
  ASSERT_TRUE(conn().execute_batch(R"sql(
    INSERT INTO transcription_runs(id,recording_id,body) VALUES('t1','R','{}');
    INSERT INTO summary_jobs(id,recording_id,body) VALUES('s1','R','{"a":1}');
    INSERT INTO visual_jobs(id,item_id,body) VALUES('v1','I','{}');
    INSERT INTO analysis_jobs(id,owner_id,work_type,body) VALUES('v2','I','transcription','{}');
    INSERT INTO analysis_job_outputs VALUES('v1','art','ocr_document');
    INSERT INTO analysis_dependencies VALUES('v1','t1');
    INSERT INTO analysis_dependencies VALUES('s1','v1');
    INSERT INTO analysis_plan_jobs VALUES('p','v1');
  )sql"));
  // Owner, work type and sequence in one text: the recording id became the owner, the view
  // supplied the type, and the first job inserted has sequence 1.
  EXPECT_EQ(conn().query_value<std::string>(
                "SELECT owner_id||work_type||sequence FROM analysis_jobs WHERE id='t1'"),
            "Rtranscription1");
  // A view has no rowid of its own, so the view must supply one for older queries that ask for it.
  EXPECT_EQ(conn().query_value<std::int64_t>("SELECT rowid FROM transcription_runs WHERE id='t1'"),
            1);

  // The new body goes through, but the changed recording_id is ignored: the owner is still R
  // afterwards. A job cannot change its owner through this view.
  ASSERT_TRUE(
      conn().execute("UPDATE summary_jobs SET body='{\"a\":2}', recording_id='X' WHERE id='s1'"));
  EXPECT_EQ(
      conn().query_value<std::string>("SELECT owner_id||body FROM analysis_jobs WHERE id='s1'"),
      "R{\"a\":2}");

  // Deleting through the view must also remove the job's outputs, plan entries and dependencies.
  // Counts cannot be negative, so a sum of 0 means that each of them is 0.
  ASSERT_TRUE(conn().execute("DELETE FROM visual_jobs WHERE id='v1'"));
  EXPECT_EQ(conn().query_value<std::int64_t>(
                "SELECT (SELECT count(*) FROM analysis_job_outputs)+(SELECT count(*) FROM "
                "analysis_dependencies)+(SELECT count(*) FROM analysis_plan_jobs)+(SELECT "
                "count(*) FROM analysis_jobs WHERE id='v1')"),
            0);
  // Left are t1, s1 and v2, which shows that the delete did not reach other jobs, not even the one
  // with the same owner.
  EXPECT_EQ(conn().query_value<std::int64_t>("SELECT count(*) FROM analysis_jobs"), 3);

  // The id t1 belongs to a transcription and the new job is a manual one, so ids are unique across
  // work types and not just within one.
  EXPECT_EQ(conn()
                .execute("INSERT INTO analysis_jobs(id,owner_id,work_type,body) "
                         "VALUES('t1','R','manual','{}')")
                .error()
                .message,
            "UNIQUE constraint failed: analysis_jobs.id");
  // The two pages have different ids but share attachment a and page 1, and it is that pair which
  // must be unique.
  ASSERT_TRUE(conn().execute("INSERT INTO manual_pages VALUES('p1','o','a',1,'{}')"));
  EXPECT_EQ(conn().execute("INSERT INTO manual_pages VALUES('p2','o','a',1,'{}')").error().message,
            "UNIQUE constraint failed: manual_pages.attachment_id, manual_pages.page");
  // The insert leaves draft_context out, so the value read back is the column's default: an object
  // with both texts empty rather than null.
  ASSERT_TRUE(conn().execute("INSERT INTO manual_inputs(id,body) VALUES('m','{}')"));
  EXPECT_EQ(conn().query_value<std::string>("SELECT draft_context FROM manual_inputs"),
            R"({"hint":"","additional_instruction":""})");
}

}  // namespace
}  // namespace pellix::database
