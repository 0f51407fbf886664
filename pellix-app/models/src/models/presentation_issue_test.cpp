// The codec's and the on-device providers' failures: each case its own headline, the failure's
// description as the details.

#include <gtest/gtest.h>

#include "app/localization.h"
#include "models/presentation_issue.h"

namespace pellix::app {
namespace {

// The rows also cover two rules of `with_code`: an empty description gives `std::nullopt` rather
// than an empty string, and the discarded-media code replaces the headline and drops the details.
TEST(PresentationIssues, CodecAndProviderFailuresNameThemselvesWithTheirDescriptionAsDetails) {
  using bridge::AnalysisFailure;
  using bridge::CodecFailure;
  using Kind = AnalysisFailure::Kind;
  struct Case {
    PresentationIssue issue;
    TextRef headline;
    std::optional<QString> details;
  };
  // A cancelled codec still has details, taken from the string table, while a cancelled provider
  // has none because its description is emptied before `with_code` sees it. The issues are all
  // built here, before the loop compares them.
  const Case kCases[] = {
      {PresentationIssue::from(CodecFailure::failed("no encoder")),
       text_ref("Media", "nativeMediaCodec.failed"), QString("no encoder")},
      {PresentationIssue::from(CodecFailure::failed("")),
       text_ref("Media", "nativeMediaCodec.failed"), std::nullopt},
      {PresentationIssue::from(CodecFailure::cancelled()),
       text_ref("Media", "nativeMediaCodec.cancelled"),
       localized("Audio", "engineMessage.cancelled")},
      {PresentationIssue::from(AnalysisFailure{Kind::unavailable, "no model"}),
       text_ref("AI", "analysisFailure.unavailable"), QString("no model")},
      {PresentationIssue::from(AnalysisFailure{Kind::failed, "broke"}),
       text_ref("AI", "analysisFailure.failed"), QString("broke")},
      {PresentationIssue::from(AnalysisFailure{Kind::context_limit, ""}),
       text_ref("AI", "analysisFailure.contextLimit"), std::nullopt},
      {PresentationIssue::from(AnalysisFailure{Kind::cancelled, ""}),
       text_ref("AI", "analysisFailure.cancelled"), std::nullopt},
      // The engine's code for discarded unfinished media wins over any headline.
      {PresentationIssue::from(AnalysisFailure{Kind::failed, "media_recovery_discarded"}),
       text_ref("Screen", "captureRetention.recoveryDiscarded"), std::nullopt},
  };
  for (const Case& c : kCases) {
    // `EXPECT_EQ` lets the later rows run after a mismatch, and the streamed key tells which row
    // failed. Two rows share the "nativeMediaCodec.failed" key, so the compared details are needed
    // to tell those apart.
    EXPECT_EQ(c.issue.message, c.headline) << c.headline.key.toStdString();
    EXPECT_EQ(c.issue.details, c.details) << c.headline.key.toStdString();
  }
}

}  // namespace
}  // namespace pellix::app
