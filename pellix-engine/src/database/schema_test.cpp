/*
 * Tests the SQL tokenizer, the two table rewrites and the schema fingerprint. The token tests run
 * tables of SQL texts through small helpers that turn a result or an error into one string, so
 * accepted and refused input are compared in the same way. The fingerprint tests execute real SQL
 * in a scratch database and compare hashes: with the values registered for the migrations, between
 * spellings of one schema, and between a FingerprintMemo that lives through several changes and a
 * computation from scratch.
 */
#include "database/schema.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "database/migration.h"
#include "database/scratch_directory.h"
#include "database/sha256.h"
#include "database/sqlite.h"

namespace pellix::database::schema {
namespace {

std::string joined(const std::vector<std::string>& tokens) {
  std::string text;
  for (const auto& token : tokens) {
    if (!text.empty()) text += ' ';
    text += token;
  }
  return text;
}

// An error is returned as text with a prefix, so one table of cases can expect either tokens or a
// refusal.
std::string tokens_of(std::string_view sql) {
  auto tokens = tokenize(sql);
  return tokens ? joined(*tokens) : "error: " + tokens.error().message;
}

std::string table_tokens_of(std::string_view sql) {
  auto tokens = tokenize(sql);
  return tokens ? joined(canonical_table_tokens(*tokens)) : "error: " + tokens.error().message;
}

// A database file of its own in a fresh directory, removed with the directory.
struct ScratchDatabase {
  // Members are destroyed in reverse order, so with the directory declared first the connection
  // closes before its file is removed.
  ScratchDirectory dir;
  Connection conn = Connection::open((dir.path() / "schema.sqlite3").string(),
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
                        .value();
};

// The prefix tells where a failure arose: "batch: " when SQLite refused the SQL itself, "error: "
// when the SQL ran but the resulting schema was refused. A success is bare hexadecimal and matches
// neither.
std::string fingerprint_after(std::string_view sql) {
  ScratchDatabase db;
  Connection& conn = db.conn;
  if (auto ran = conn.execute_batch(sql); !ran) return "batch: " + ran.error().message;
  auto print = fingerprint(conn);
  return print ? *print : "error: " + print.error().message;
}

TEST(SchemaTokens, CanonicalizesWordsLiteralsAndPunctuation) {
  struct Case {
    std::string_view sql;
    std::string_view tokens;
  };
  const Case kCases[] = {
      {"Create TABLE `Body` ([Id], \"ID\", x)", "w:create w:table w:body ( w:id , w:id , w:x )"},
      {"'it''s' \"a\"\"b\" [a]]", "s:it's w:a\"b w:a ]"},
      {"'Visual' Visual", "s:Visual w:visual"},
      {"a -- comment ; b\n c", "w:a w:c"},
      {"a /* one */ b /**/ c", "w:a w:b w:c"},
      {"a - b / c = 0.5;;;", "w:a - w:b / w:c = w:0 . w:5"},
      {"x$1 列名\u3000y", "w:x$1 w:列名 w:y"},
      {"'unterminated", "error: Unterminated SQL quote"},
      {"[unterminated", "error: Unterminated SQL quote"},
      {"a /*/", "error: Unterminated SQL comment"},
      {"a /* open", "error: Unterminated SQL comment"},
      {"", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(tokens_of(c.sql), c.tokens) << c.sql;
}

TEST(SchemaTokens, TablesDropBareNullsAndMoveTheirPrimaryKeyLast) {
  struct Case {
    std::string_view sql;
    std::string_view tokens;
  };
  // A NULL is dropped only where it follows a column's type: "id text NULL" loses it, but it stays
  // after an untyped column, after DEFAULT, inside CHECK and in table constraints. A column's key
  // moves to the end unless AUTOINCREMENT or DESC follows it, since the plain table constraint
  // would lose that word. A list that never closes comes back as it was.
  const Case kCases[] = {
      {"CREATE TABLE ai_settings (id TEXT PRIMARY KEY, body TEXT NOT NULL);",
       "w:create w:table w:ai_settings ( w:id w:text , w:body w:text w:not w:null , w:primary "
       "w:key ( w:id ) )"},
      {"CREATE TABLE `ai_settings` (`id` text NULL, `body` text NOT NULL, PRIMARY KEY (`id`))",
       "w:create w:table w:ai_settings ( w:id w:text , w:body w:text w:not w:null , w:primary "
       "w:key ( w:id ) )"},
      {"CREATE TABLE t (a NULL, b INT DEFAULT NULL, c INT CHECK (c IS NULL OR c NULL), "
       "CONSTRAINT n NULL, UNIQUE (a) NULL)",
       "w:create w:table w:t ( w:a w:null , w:b w:int w:default w:null , w:c w:int w:check ( "
       "w:c w:is w:null w:or w:c w:null ) , w:constraint w:n w:null , w:unique ( w:a ) w:null )"},
      {"CREATE TABLE j (sequence INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT)",
       "w:create w:table w:j ( w:sequence w:integer w:primary w:key w:autoincrement , w:id "
       "w:text )"},
      {"CREATE TABLE d (id TEXT PRIMARY KEY DESC, x)",
       "w:create w:table w:d ( w:id w:text w:primary w:key w:desc , w:x )"},
      {"CREATE TABLE p (id TEXT PRIMARY KEY NOT NULL, x)",
       "w:create w:table w:p ( w:id w:text w:not w:null , w:x , w:primary w:key ( w:id ) )"},
      {"CREATE TABLE k (a, b, PRIMARY KEY(a,b))",
       "w:create w:table w:k ( w:a , w:b , w:primary w:key ( w:a , w:b ) )"},
      {"CREATE TABLE o (a, b, PRIMARY KEY(a) ON CONFLICT REPLACE)",
       "w:create w:table w:o ( w:a , w:b , w:primary w:key ( w:a ) w:on w:conflict w:replace )"},
      {"CREATE TABLE u (a", "w:create w:table w:u ( w:a"},
  };
  for (const Case& c : kCases) EXPECT_EQ(table_tokens_of(c.sql), c.tokens) << c.sql;
}

TEST(SchemaFingerprint, ReproducesEveryRegisteredRevision) {
  ScratchDatabase db;
  Connection& conn = db.conn;
  FingerprintMemo memo;
  // Each migration runs on the schema the earlier ones left, so a registered hash covers
  // everything built up to that revision and not the one step.
  for (const Migration& migration : migrations()) {
    ASSERT_TRUE(conn.execute_batch(migration.sql)) << migration.id;
    auto print = fingerprint(conn);
    ASSERT_TRUE(print) << print.error().message;
    EXPECT_EQ(*print, migration.schema_sha256) << migration.id;
    // Kept across the steps, as a migration run keeps it.
    auto remembered = memo.fingerprint(conn);
    ASSERT_TRUE(remembered) << remembered.error().message;
    EXPECT_EQ(*remembered, migration.schema_sha256) << migration.id;
  }
}

// A memo that has seen the schema before answers for the schema as it is now: an object
// changed, renamed, dropped or made again under its old name, and a view whose table went away.
TEST(SchemaFingerprint, AMemoFollowsEveryChangeOfTheSchema) {
  ScratchDatabase db;
  Connection& conn = db.conn;
  FingerprintMemo memo;
  // The steps aim at stale entries: a_y returns under its old name with other columns, and
  // renaming b makes SQLite rewrite the stored text of trigger t, which inserts into it. The
  // trigger is dropped before c, the table it writes to.
  const std::string_view kSteps[] = {
      "CREATE TABLE a (x TEXT PRIMARY KEY, y); CREATE INDEX a_y ON a(y);"
      "CREATE VIEW v AS SELECT x FROM a;",
      "CREATE TABLE b (z); CREATE TRIGGER t AFTER INSERT ON a BEGIN INSERT INTO b VALUES (1); END;",
      "DROP INDEX a_y; CREATE INDEX a_y ON a(x, y);",
      "ALTER TABLE b RENAME TO c;",
      "ALTER TABLE a ADD COLUMN w TEXT DEFAULT 'w';",
      "DROP TRIGGER t; DROP VIEW v; CREATE VIEW v AS SELECT y FROM a;",
      "DROP TABLE c;",
  };
  for (std::string_view step : kSteps) {
    ASSERT_TRUE(conn.execute_batch(step)) << step;
    // The two fallbacks differ, so a failure on both sides cannot pass as a match.
    EXPECT_EQ(memo.fingerprint(conn).value_or("error"), fingerprint(conn).value_or("")) << step;
  }
  // The view known to the memo, in a database where its table is gone (a connection keeps a
  // view's first probe, so the memo meets the broken view in a database of its own).
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE d (y); CREATE VIEW u AS SELECT y FROM d;"));
  ASSERT_TRUE(memo.fingerprint(conn));
  ScratchDatabase other;
  ASSERT_TRUE(other.conn.execute_batch(
      "CREATE TABLE d (y); CREATE VIEW u AS SELECT y FROM d; DROP TABLE d;"));
  // The view has the same name and text in both databases, so the memo already holds its canonical
  // form; the check that it compiles must still run against the connection given.
  auto broken = memo.fingerprint(other.conn);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "no such table: main.d");
}

TEST(SchemaFingerprint, IgnoresSpellingThatDoesNotChangeTheSchema) {
  const std::string base = fingerprint_after(
      "CREATE TABLE items (id TEXT PRIMARY KEY, body TEXT NOT NULL, kind TEXT DEFAULT 'Visual');"
      "CREATE INDEX items_kind ON items(kind);"
      "CREATE VIEW v AS SELECT id FROM items WHERE kind = 'Visual';");
  // Covers letter case, all three ways to quote an identifier, comments, spacing, a repeated
  // semicolon, a bare NULL and the key written as a table constraint.
  const std::string_view kEquivalents[] = {
      "create table ITEMS (\n  `id` text NULL,\n  \"body\" TEXT not null, -- the record\n"
      "  [kind] TEXT default 'Visual', PRIMARY KEY (id));;\n"
      "CREATE   INDEX Items_Kind ON items ( kind ) ;"
      "CREATE VIEW V /* a view */ AS SELECT \"id\" FROM Items WHERE Kind = 'Visual';",
  };
  for (std::string_view sql : kEquivalents) EXPECT_EQ(fingerprint_after(sql), base) << sql;

  // Each text departs from the base in one place: the first changes a letter's case inside a
  // string literal, the second leaves out NOT NULL.
  const std::string_view kDifferent[] = {
      "CREATE TABLE items (id TEXT PRIMARY KEY, body TEXT NOT NULL, kind TEXT DEFAULT 'visual');"
      "CREATE INDEX items_kind ON items(kind);"
      "CREATE VIEW v AS SELECT id FROM items WHERE kind = 'Visual';",
      "CREATE TABLE items (id TEXT PRIMARY KEY, body TEXT, kind TEXT DEFAULT 'Visual');"
      "CREATE INDEX items_kind ON items(kind);"
      "CREATE VIEW v AS SELECT id FROM items WHERE kind = 'Visual';",
  };
  for (std::string_view sql : kDifferent) EXPECT_NE(fingerprint_after(sql), base) << sql;
}

TEST(SchemaFingerprint, EmptyDatabaseIsTheEmptyArray) {
  ScratchDatabase db;
  Connection& conn = db.conn;
  auto listed = objects(conn);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // With no objects the hashed document is the two characters "[]", not an empty string.
  EXPECT_EQ(fingerprint(conn).value(), sha256_hex("[]"));
}

TEST(SchemaFingerprint, RefusesBrokenViewsAndHistoryReferences) {
  // SQLite lets a table go while a view still reads it, so the batch succeeds and the error comes
  // from the fingerprint.
  EXPECT_EQ(
      fingerprint_after("CREATE TABLE a (x); CREATE VIEW v AS SELECT x FROM a; DROP TABLE a;"),
      "error: no such table: main.a");
  // The trigger spells the history table in mixed case, so the check must compare names without
  // regard to case.
  EXPECT_EQ(fingerprint_after("CREATE TABLE pellix_migrations (revision INTEGER PRIMARY KEY);"
                              "CREATE TABLE a (x);"
                              "CREATE TRIGGER t AFTER INSERT ON a BEGIN "
                              "INSERT INTO Pellix_Migrations VALUES (1); END;"),
            "error: Views and triggers cannot reference migration history");
  EXPECT_EQ(fingerprint_after("CREATE TABLE pellix_migrations (revision INTEGER PRIMARY KEY);"
                              "CREATE VIEW v AS SELECT * FROM \"pellix_migrations\";"),
            "error: Views and triggers cannot reference migration history");
  // Naming the table in a string literal is not a reference.
  EXPECT_EQ(fingerprint_after("CREATE VIEW v AS SELECT 'pellix_migrations' AS name;").size(), 64u);
}

}  // namespace
}  // namespace pellix::database::schema
