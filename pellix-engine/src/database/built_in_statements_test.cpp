/*
 * Checks the built-in statements against a real SQLite file that migrate() has given its tables,
 * in a scratch directory. The database tests write their rows through the same connection, then
 * compare what the functions answer. The check for open sources needs no database and runs on
 * plain vectors.
 */
#include "database/built_in_statements.h"

#include <gtest/gtest.h>

#include <vector>

#include "database/migrate.h"
#include "database/scratch_directory.h"

namespace pellix::database {
namespace {

using records::AudioSource;
using records::TranscriptionSource;

class BuiltInStatementsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_.emplace(Connection::open((dir_.path() / "library.sqlite3").string(),
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
                      .value());
    ASSERT_TRUE(migrate(*conn_));
  }
  Connection& conn() { return *conn_; }
  ScratchDirectory dir_;
  // Declared after dir_ and so destroyed before it: the connection is closed while the directory
  // object still exists. It is optional because it is opened in SetUp.
  std::optional<Connection> conn_;
};

TEST_F(BuiltInStatementsTest, SaveBehaviorKeepsOneRowWithTheLatestValue) {
  EXPECT_EQ(store_save_behavior(conn(), records::SaveBehavior::discard), 1u);
  // The insert and the replacement each report one changed row. group_concat joins whatever rows
  // there are, so a second row would show in the text; the inner quotes belong to the JSON string.
  EXPECT_EQ(store_save_behavior(conn(), records::SaveBehavior::save), 1u);
  EXPECT_EQ(conn().query_value<std::string>("SELECT group_concat(id||'='||body) FROM "
                                            "capture_settings"),
            "save=\"save\"");
}

TEST_F(BuiltInStatementsTest, ScreenDocumentBodyOrNoRows) {
  ASSERT_TRUE(conn().execute("INSERT INTO screen_documents VALUES('d','i','{\"x\":1}')"));
  EXPECT_EQ(screen_document_body(conn(), "d"), "{\"x\":1}");
  EXPECT_EQ(screen_document_body(conn(), "missing").error().message, "Query returned no rows");
}

TEST_F(BuiltInStatementsTest, BlankSegmentsAreTheSpaceOnlyOnes) {
  // Run 'r' has four segments: the empty text and the three spaces drop out, while char(9,10), a
  // tab and a line break, and ' hi ' stay. The row of 'other' shows that runs are kept apart.
  ASSERT_TRUE(
      conn().execute_batch("INSERT INTO transcript_segments VALUES('r',0,'a',0,1,'');"
                           "INSERT INTO transcript_segments VALUES('r',0,'b',1,2,'   ');"
                           "INSERT INTO transcript_segments VALUES('r',1,'c',2,3,char(9,10));"
                           "INSERT INTO transcript_segments VALUES('r',1,'d',3,4,' hi ');"
                           "INSERT INTO transcript_segments VALUES('other',0,'e',0,1,'x');"));
  EXPECT_EQ(count_nonblank_segments(conn(), "r"), 2u);  // the tab/newline one and ' hi '
  EXPECT_EQ(count_nonblank_segments(conn(), "none"), 0u);
}

TEST_F(BuiltInStatementsTest, OutputCheckNeedsTheOwnersPlanTheContractAndOneOfTheJobs) {
  ASSERT_TRUE(conn().execute_batch(R"sql(
    INSERT INTO analysis_plans VALUES('p1','owner','{"outputs":[{"job_id":"j1","contract":"summary"},{"job_id":"j2","contract":"transcript"}]}');
    INSERT INTO analysis_plans VALUES('p2','bare','{"jobs":[]}');
  )sql"));
  struct Case {
    std::string_view owner, first, second;
    bool expected;
  };
  // j2 made the transcript and matches in either position; j1 belongs to the same plan but made a
  // summary. 'bare' has a plan without outputs and 'nobody' has no plan.
  const Case kCases[] = {
      {"owner", "j2", "zz", true},  {"owner", "zz", "j2", true}, {"owner", "j1", "zz", false},
      {"owner", "j3", "j4", false}, {"bare", "j2", "j2", false}, {"nobody", "j2", "j2", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(owner_output_from_jobs(conn(), c.owner, c.first, c.second), c.expected)
        << c.owner << " " << c.first << " " << c.second;
  }
}

TEST(HasOpenSource, NeedsSameKindSameRequestAndNotComplete) {
  auto source = [](AudioSource kind, std::string request, bool complete) {
    TranscriptionSource s;
    s.source = kind;
    s.request_id = std::move(request);
    s.complete = complete;
    return s;
  };
  const std::vector<TranscriptionSource> sources{
      source(AudioSource::Microphone, "req", true),
      source(AudioSource::SystemAudio, "req", false),
  };
  EXPECT_FALSE(has_open_source(sources, AudioSource::Microphone, "req"));  // complete
  EXPECT_TRUE(has_open_source(sources, AudioSource::SystemAudio, "req"));
  EXPECT_FALSE(has_open_source(sources, AudioSource::SystemAudio, "REQ"));
  EXPECT_FALSE(has_open_source({}, AudioSource::Microphone, "req"));
}

}  // namespace
}  // namespace pellix::database
