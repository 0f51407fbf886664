// The AI queue's job and the visual job request as they travel: a job read whatever its optional
// members and its state's letter case, refused whole for a missing flag or an unknown kind; a
// request written without the frame it does not name.

#include "bridge/ai_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellix::bridge {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kJob =
    R"({"id":"job-1","owner_id":"item-1","title":"Screen","kind":"recognition","state":"%",)"
    R"("inference":{"provider":"apple","speed":"fast"},"live":false,"created_at_ms":17})";

std::string job_with(std::string_view state) {
  std::string text(kJob);
  text.replace(text.find('%'), 1, state);
  return text;
}

TEST(AIRecords, AJobReadsItsStateAsTheEngineWritesItAndFailsWholeWhenAMemberIsWrong) {
  struct Case {
    std::string text;
    std::optional<AnalysisJobState> state;  // none: the read fails
  };
  const Case kCases[] = {
      {job_with("Queued"), AnalysisJobState::queued},
      {job_with("queued"), std::nullopt},
      {job_with("WaitingForProvider"), AnalysisJobState::waiting_for_provider},
      {job_with("Succeeded"), AnalysisJobState::succeeded},
      {job_with("QUEUED"), std::nullopt},
      {job_with("Done"), std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto job = decode_ai_job(c.text);
    if (!c.state) {
      EXPECT_FALSE(job);
      continue;
    }
    ASSERT_TRUE(job) << job.error().message();
    EXPECT_EQ(job->state, *c.state);
  }
  const auto read = decode_ai_job(job_with("Running")).value();
  EXPECT_EQ(read.inference.provider, "apple");
  EXPECT_EQ(read.inference.model, std::nullopt);
  EXPECT_EQ(read.inference.speed, InferenceSpeed::fast);
  EXPECT_FALSE(read.waiting_reason || read.input_version || read.retry_at_ms || read.error);
  EXPECT_EQ(read.created_at_ms, 17U);

  // Without "live", or with a kind written as a case name, nothing is read.
  Json without_live = Json::parse(job_with("Running"));
  without_live.erase("live");
  EXPECT_FALSE(decode_ai_job(without_live.dump()));
  Json summary = Json::parse(job_with("Running"));
  summary["kind"] = "Summary";
  EXPECT_FALSE(decode_ai_job(summary.dump()));
}

TEST(AIRecords, AVisualJobRequestIsWrittenWithoutAFrameItDoesNotName) {
  VisualJobRequest request{"item-1", AIKind::summary, SummaryScope::cumulative, std::nullopt,
                           false};
  EXPECT_EQ(Json::parse(encode(request).value()),
            Json::parse(R"({"owner_id":"item-1","kind":"summary","scope":"cumulative",)"
                        R"("live":false})"));
  request.frame = ScreenFrame{"item-1", 1, 2, 3, "h"};
  EXPECT_EQ(Json::parse(encode(request).value())["frame"],
            Json::parse(R"({"item_id":"item-1","epoch":1,"sequence":2,"time_ns":3,"handle":"h"})"));
}

}  // namespace
}  // namespace pellix::bridge
