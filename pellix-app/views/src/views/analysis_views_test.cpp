// The analysis views' own rules: a streaming text drawn at most every 200 ms with the first and
// final text at once, Markdown without images or links that may not open, and which of the
// stored summary and the live previews the summary pane shows.

#include <gtest/gtest.h>

#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>

#include "bridge/progress_records.h"
#include "views/analysis_text_view.h"
#include "views/recording_analysis_view.h"
#include "views/testing/window_application.h"

namespace pellix::app {
namespace {

using namespace std::chrono_literals;

class AnalysisTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::application();
    presentation_.now = [this] { return now_; };
  }
  void at(std::chrono::milliseconds t) { now_ = AnalysisTextPresentation::Clock::time_point(t); }
  QString shown() const { return presentation_.text().value_or("<none>"); }

  AnalysisTextPresentation presentation_;
  AnalysisTextPresentation::Clock::time_point now_{};
};

TEST_F(AnalysisTextTest, AStreamingTextIsDrawnAtMostEveryInterval) {
  at(0ms);
  presentation_.update("A", true, false);  // the first text at once, even while generating
  EXPECT_EQ(shown(), "A");
  at(50ms);
  presentation_.update("AB", true, false);
  EXPECT_EQ(shown(), "A");
  at(120ms);
  presentation_.update("ABC", true, false);
  EXPECT_EQ(shown(), "A");
  // The held-back text comes with the deferred publication, the newest one.
  ASSERT_TRUE(testing::spin_until([&] { return shown() == "ABC"; }, 2000ms));
  at(1000ms);
  presentation_.update("ABCD", true, false);  // past the interval: at once
  EXPECT_EQ(shown(), "ABCD");
  at(1010ms);
  presentation_.update("ABCDE", true, false);
  // The generation ends: the final text at once.
  presentation_.update("ABCDE", false, false);
  EXPECT_EQ(shown(), "ABCDE");
  presentation_.reset();
  EXPECT_EQ(shown(), "<none>");
  // With an empty text shown every change is drawn at once.
  presentation_.update("", true, false);
  at(1011ms);
  presentation_.update("x", true, false);
  EXPECT_EQ(shown(), "x");
}

TEST_F(AnalysisTextTest, MarkdownKeepsNoImageAndOnlyLinksThatMayOpen) {
  AnalysisTextView view(true);
  view.set_text(
      "# Title\n\n![secret](file:///etc/passwd) **bold** [web](HTTPS://example.com) "
      "[run](javascript:alert(1)) [file](file:///tmp/x) [mail](mailto:a@b.c)\n\n<img src=x>",
      false);
  QStringList links;
  bool image = false;
  for (QTextBlock block = view.document()->begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextCharFormat format = it.fragment().charFormat();
      image |= format.isImageFormat();
      if (format.isAnchor()) links << format.anchorHref();
    }
  }
  EXPECT_FALSE(image);
  EXPECT_EQ(links, (QStringList{"HTTPS://example.com", "mailto:a@b.c"}));
  const QString plain = view.toPlainText();
  EXPECT_TRUE(plain.contains("run")) << plain.toStdString();
  EXPECT_FALSE(plain.contains("**"));
  // Raw HTML stays text.
  EXPECT_TRUE(plain.contains("<img src=x>")) << plain.toStdString();
  EXPECT_GT(view.document()->begin().blockFormat().headingLevel(), 0);

  view.set_markdown_enabled(false);
  EXPECT_TRUE(view.toPlainText().contains("**bold**"));
  EXPECT_FALSE(analysis_link_allowed(QUrl("file:///tmp/x")));
  EXPECT_FALSE(analysis_link_allowed(QUrl("example.com")));
  EXPECT_TRUE(analysis_link_allowed(QUrl("Mailto:a@b.c")));
}

bridge::AnalysisExecutionSnapshot summary_execution(bridge::AnalysisJobState state, std::string job,
                                                    std::optional<bool> content_started) {
  bridge::AnalysisExecutionSnapshot e;
  e.reference = {"r", "p", bridge::ArtifactContract::summary, std::move(job), "t"};
  e.order = 1;
  e.kind = bridge::AIKind::summary;
  e.state = state;
  e.attempt_id = "a1";
  e.content_started = content_started;
  return e;
}

TEST(SummaryOutputStateTest, TheStoredSummaryGivesWayOnlyToNewContent) {
  using State = bridge::AnalysisJobState;
  bridge::AnalysisSnapshot snapshot;
  snapshot.summary = bridge::SummaryResult{};
  snapshot.summary->id = "s1";
  snapshot.summary->job_id = "old";
  bridge::AIJobPreview preview;
  preview.job_id = "new";
  preview.attempt_id = "a1";
  const bridge::AIProgressSnapshot live{3, {preview}};
  struct Case {
    const char* name;
    std::vector<bridge::AnalysisExecutionSnapshot> executions;
    bridge::AIProgressSnapshot progress;
    bool completed;
    std::size_t previews;
  };
  const Case kCases[] = {
      {"no execution", {}, live, true, 0},
      {"running with previews", {summary_execution(State::running, "new", true)}, live, false, 1},
      {"running, nothing written yet",
       {summary_execution(State::running, "new", false)},
       {},
       true,
       0},
      // A newer job that failed (read back after a restart, or seen failing after it wrote)
      // leaves the earlier summary in view.
      {"failed newer job", {summary_execution(State::failed, "new", std::nullopt)}, {}, true, 0},
      {"cancelled newer job",
       {summary_execution(State::cancelled, "new", std::nullopt)},
       {},
       true,
       0},
      {"succeeded newer job",
       {summary_execution(State::succeeded, "new", std::nullopt)},
       {},
       true,
       0},
      {"finished keeps no previews",
       {summary_execution(State::failed, "new", true)},
       live,
       true,
       0},
      {"succeeded newer job not read yet",
       {summary_execution(State::succeeded, "new", true)},
       {},
       false,
       0},
  };
  for (const Case& c : kCases) {
    const SummaryOutputState state = summary_output_state(snapshot, c.executions, c.progress);
    EXPECT_EQ(state.shows_completed_result, c.completed) << c.name;
    EXPECT_EQ(state.previews.size(), c.previews) << c.name;
  }
  auto without_attempt = summary_execution(State::running, "new", true);
  without_attempt.attempt_id.reset();
  EXPECT_TRUE(summary_output_state(snapshot, {without_attempt}, live).previews.empty());
}

}  // namespace
}  // namespace pellix::app
