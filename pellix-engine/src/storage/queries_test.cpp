/*
 * Runs the storage query templates against a real SQLite file and checks both the values they
 * return and the exact text of their errors. The fixture opens a database in a scratch directory
 * and fills one table with three rows, and each fixture test then alters rows through conn() to
 * provoke one kind of bad input. Results are compared whole, while failures go through failure_of,
 * so a changed message breaks a test. The last test needs no database and drives collect_each with
 * a lambda.
 */
#include "storage/queries.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/scratch_directory.h"

namespace pellix::records {
struct QueryProbe {
  std::string id;
  std::uint64_t n = 0;
  bool operator==(const QueryProbe&) const = default;
};
// Ties the JSON keys to the members. A key absent from the body is an error even though n has a
// default of 0, as the missing field case below shows.
PELLIX_LOCAL_RECORD(QueryProbe, field("id", &QueryProbe::id), field("n", &QueryProbe::n))
}  // namespace pellix::records

namespace pellix::storage {
namespace {

using records::QueryProbe;

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

// SetUp must succeed before conn() is used, because conn() dereferences the optional without a
// check; a fatal assertion in SetUp keeps the test body from running.
class QueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = database::Connection::open((dir_.path() / "q.sqlite3").string(), kOpenFlags);
    ASSERT_TRUE(opened) << opened.error().message;
    conn_.emplace(std::move(*opened));
    // body has no declared type, so SQLite stores a bound or literal 2.5 as a real. A TEXT column
    // would turn it into the text '2.5', and the Real case below would meet another error.
    ASSERT_TRUE(
        conn_->execute_batch("CREATE TABLE t (id TEXT PRIMARY KEY, body, n INTEGER, bad TEXT);"));
    reset_rows();
  }

  // Deleting every row first makes the new rowids start at 1 again, so a, b and c get 1, 2 and 3.
  // Row b ends in a space, tab, carriage return and newline to exercise trailing white space.
  void reset_rows() {
    ASSERT_TRUE(
        conn_->execute_batch("DELETE FROM t;"
                             "INSERT INTO t VALUES('a','{\"id\":\"a\",\"n\":1}',1,'{}');"
                             "INSERT INTO t VALUES('b','{\"id\":\"b\",\"n\":2} \t\r\n',2,'{}');"
                             "INSERT INTO t VALUES('c','{\"id\":\"c\",\"n\":3}',3,'{}');"));
  }

  database::Connection& conn() { return *conn_; }

  // A success becomes the marker "<success>", so a query that should have failed shows up as a
  // plain text mismatch.
  template <class T>
  static std::string failure_of(const StoreResult<T>& result) {
    return result ? std::string("<success>") : result.error().text();
  }

  // Declared before conn_, so it is destroyed after it: the connection closes while the directory
  // object still exists.
  database::ScratchDirectory dir_;
  std::optional<database::Connection> conn_;
};

TEST_F(QueriesTest, RecordRowsAcceptTrailingWhiteSpaceOnly) {
  auto all = query_records<QueryProbe>(conn(), "SELECT body FROM t ORDER BY id", {});
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(*all, (std::vector<QueryProbe>{{"a", 1}, {"b", 2}, {"c", 3}}));

  // The body of c is 16 characters long, so the appended x sits at column 17, the position the
  // error names.
  ASSERT_TRUE(conn().execute("UPDATE t SET body=body||'x' WHERE id='c'"));
  EXPECT_EQ(failure_of(query_records<QueryProbe>(conn(), "SELECT body FROM t ORDER BY id", {})),
            "Storage failed: trailing characters at line 1 column 17");
}

TEST_F(QueriesTest, OneBadRowFailsTheWholeListAndStopsStepping) {
  struct Case {
    std::string_view update;
    std::string_view expected;
  };
  const Case kCases[] = {
      {"UPDATE t SET body=NULL WHERE id='b'",
       "Storage failed: Invalid column type Null at index: 0, name: body"},
      {"UPDATE t SET body=2.5 WHERE id='b'",
       "Storage failed: Invalid column type Real at index: 0, name: body"},
      {"UPDATE t SET body='{\"id\":\"b\"}' WHERE id='b'",
       "Storage failed: missing field `n` at line 1 column 10"},
      {"UPDATE t SET body='{\"id\":\"b\",\"n\":-1}' WHERE id='b'",
       "Storage failed: invalid value: integer `-1`, expected u64 at line 1 column 16"},
  };
  // Row 'c' would make the statement itself fail (malformed JSON): that error never shows,
  // because reading stops at the first bad row.
  for (const Case& c : kCases) {
    // Each case starts from fresh rows, or the damage of the case before would still be there.
    reset_rows();
    ASSERT_TRUE(conn().execute("UPDATE t SET bad='not json' WHERE id='c'"));
    ASSERT_TRUE(conn().execute(c.update));
    EXPECT_EQ(failure_of(query_records<QueryProbe>(
                  conn(), "SELECT body,json_extract(bad,'$.x') FROM t ORDER BY id", {})),
              c.expected)
        << c.update;
  }
  // Row b still has its bad body, but this query doesn't read that column. Rows a and b give NULL
  // for the absent '$.x', then c fails in json_extract, and the two good rows are not returned.
  EXPECT_EQ(failure_of(query_columns<std::string, std::optional<std::string>>(
                conn(), "SELECT id,json_extract(bad,'$.x') FROM t ORDER BY id", {})),
            "Storage failed: malformed JSON");
}

TEST_F(QueriesTest, TypedRowsReadEachColumnStrictly) {
  auto pairs = query_columns<std::string, std::uint64_t>(conn(),
                                                         "SELECT id,n FROM t WHERE n>=?1 "
                                                         "ORDER BY n DESC",
                                                         {2});
  ASSERT_TRUE(pairs) << pairs.error().text();
  EXPECT_EQ(*pairs, (std::vector<std::tuple<std::string, std::uint64_t>>{{"c", 3}, {"b", 2}}));

  ASSERT_TRUE(conn().execute("UPDATE t SET n=-7 WHERE id='b'"));
  EXPECT_EQ(failure_of(query_columns<std::uint64_t>(conn(), "SELECT n FROM t ORDER BY id", {})),
            "Storage failed: Integer -7 out of range at index 0");
  EXPECT_EQ(failure_of(query_columns<std::string>(conn(), "SELECT id FROM t WHERE n=?1", {1, 2})),
            "Storage failed: Wrong number of parameters passed to query. Got 2, needed 1");
  // SQLite integers are signed 64-bit, so UINT64_MAX cannot be bound and is refused instead of
  // wrapping to -1.
  EXPECT_EQ(
      failure_of(query_columns<std::string>(conn(), "SELECT id FROM t WHERE n=?1", {UINT64_MAX})),
      "Storage failed: out of range integral type conversion attempted");
  // No matching row is a successful empty list, not an error.
  auto none = query_columns<std::string>(conn(), "SELECT id FROM t WHERE n>100", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(QueriesTest, RowidRecordsPairTheRowidWithTheBody) {
  auto rows = query_rowid_records<QueryProbe>(conn(),
                                              "SELECT rowid,body FROM t ORDER BY rowid "
                                              "DESC LIMIT 2",
                                              {});
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].first, 3u);
  EXPECT_EQ((*rows)[0].second, (QueryProbe{"c", 3}));
  EXPECT_EQ((*rows)[1].first, 2u);
}

TEST_F(QueriesTest, SingleRowReadsTakeTheFirstRowOrReportNone) {
  // Three rows match and only the first in the query's order counts, here c.
  EXPECT_EQ(*store_value<std::string>(conn(), "SELECT id FROM t ORDER BY id DESC", {}), "c");
  EXPECT_EQ(failure_of(store_value<std::string>(conn(), "SELECT id FROM t WHERE n=?1", {9})),
            "Storage failed: Query returned no rows");
  // Two layers: the outer result tells whether the query worked, the inner optional whether a row
  // was found.
  auto absent = store_value_if_any<std::string>(conn(), "SELECT id FROM t WHERE n=?1", {9});
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(failure_of(store_value_if_any<std::string>(conn(), "SELECT n FROM t", {})),
            "Storage failed: Invalid column type Integer at index: 0, name: n");
  // An aggregate over no rows still yields one row, holding NULL. The optional type reads that
  // NULL as empty, so this is not the "no rows" failure.
  auto min =
      store_value<std::optional<std::uint64_t>>(conn(), "SELECT MIN(n) FROM t WHERE n>9", {});
  ASSERT_TRUE(min);
  EXPECT_FALSE(min->has_value());
  auto record = query_record<QueryProbe>(conn(), "SELECT body FROM t WHERE id=?1", {"b"});
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(*record, (QueryProbe{"b", 2}));
}

TEST_F(QueriesTest, TextSetMergesRepeats) {
  // All three rows now hold x, so the UNION ALL yields six values, of which four are distinct.
  ASSERT_TRUE(conn().execute("UPDATE t SET bad='x'"));
  auto set = query_text_set(conn(), "SELECT bad FROM t UNION ALL SELECT id FROM t", {});
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(*set, (std::set<std::string>{"a", "b", "c", "x"}));
}

TEST(CollectEach, StopsAtTheFirstFailureAndPassesItOnUnchanged) {
  std::vector<std::string> looked_up;
  auto lookup = [&](const std::string& id) -> StoreResult<std::size_t> {
    looked_up.push_back(id);
    if (id == "missing") return std::unexpected(engine::EngineError::NotFound{id});
    return id.size();
  };
  // The third item fails, so "ccc" must never reach the lookup; looked_up records which calls were
  // made.
  const std::vector<std::string> items = {"a", "bb", "missing", "ccc"};
  auto collected = collect_each(items, lookup);
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error(), engine::EngineError(engine::EngineError::NotFound{"missing"}));
  EXPECT_EQ(looked_up, (std::vector<std::string>{"a", "bb", "missing"}));

  looked_up.clear();
  auto empty = collect_each(std::vector<std::string>{}, lookup);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(looked_up.empty());
}

}  // namespace
}  // namespace pellix::storage
