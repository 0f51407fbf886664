// The AI queue's job and the visual job request as they travel: a job read whatever its optional
// members and its state's first letter's case, refused whole for a missing flag or an unknown
// kind; a request written without the frame it does not name; languages read in any letter case.

#include "bridge/ai_records.h"
#include "bridge/json_transport.h"
#include "bridge/pipeline_records.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace pellix::bridge {
namespace {

using Json = nlohmann::json;

// The % stands only where the state goes, which is how job_with finds the place. The members the
// test expects to read as unset, such as the inference model and the waiting reason, are left out
// here.
constexpr std::string_view kJob =
    R"({"id":"job-1","owner_id":"item-1","title":"Screen","kind":"recognition","state":"%",)"
    R"("inference":{"provider":"apple","speed":"fast"},"live":false,"created_at_ms":17})";

// Replaces the first % with the state, so "Queued" gives "state":"Queued". The text goes in
// without JSON escaping: a quote or backslash in it would spoil the document.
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
  // Only the first letter may differ in case. "waitingForProvider" reads like
  // "WaitingForProvider", but "QUEUED" differs in later letters and "waiting_for_provider" in its
  // underscores, so both are refused.
  const Case kCases[] = {
      {job_with("Queued"), AnalysisJobState::queued},
      {job_with("queued"), AnalysisJobState::queued},
      {job_with("WaitingForProvider"), AnalysisJobState::waiting_for_provider},
      {job_with("waitingForProvider"), AnalysisJobState::waiting_for_provider},
      {job_with("Succeeded"), AnalysisJobState::succeeded},
      {job_with("QUEUED"), std::nullopt},
      {job_with("WAITINGFORPROVIDER"), std::nullopt},
      {job_with("waiting_for_provider"), std::nullopt},
      {job_with(""), std::nullopt},
      {job_with("Done"), std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto job = decode_ai_job(c.text);
    if (!c.state) {
      // The assertion ends the test if the job was read after all, since error() may be called
      // only on a failed result.
      ASSERT_FALSE(job);
      EXPECT_EQ(job.error().message(), "Unknown job state");
      continue;
    }
    ASSERT_TRUE(job) << job.error().message();
    EXPECT_EQ(job->state, *c.state);
  }
  const auto read = decode_ai_job(job_with("Running")).value();
  EXPECT_EQ(read.inference.provider, "apple");
  EXPECT_EQ(read.inference.model, std::nullopt);
  EXPECT_EQ(read.inference.speed, InferenceSpeed::fast);
  // Any one of the four being set makes the whole condition true and fails the check.
  EXPECT_FALSE(read.waiting_reason || read.input_version || read.retry_at_ms || read.error);
  EXPECT_EQ(read.created_at_ms, 17U);

  // Without "live", or with a kind written as a case name, nothing is read.
  Json without_live = Json::parse(job_with("Running"));
  // Editing the parsed job leaves its other members valid, so the refusal can come only from the
  // missing flag.
  without_live.erase("live");
  EXPECT_FALSE(decode_ai_job(without_live.dump()));
  Json summary = Json::parse(job_with("Running"));
  // The first letter's case, forgiven in a state, is not forgiven in a kind.
  summary["kind"] = "Summary";
  EXPECT_FALSE(decode_ai_job(summary.dump()));
}

TEST(AIRecords, StatesAndLanguagesAreWrittenWithTheEnginesNamesAndReadInAnyLetterCaseOfLanguages) {
  EXPECT_EQ(json_name(AnalysisJobState::catching_up), "CatchingUp");
  EXPECT_EQ(json_name(RecognitionLanguage::japanese), "Japanese");
  struct Case {
    Json value;
    std::optional<RecognitionLanguage> language;  // none: the read fails
  };
  // The whole word has to match once case is ignored: "jaPANese" is read, while the short form
  // "en" is not. The number 1 must fail with the same message as an unknown word, not with a JSON
  // type error.
  const Case kCases[] = {
      {"English", RecognitionLanguage::english}, {"english", RecognitionLanguage::english},
      {"ENGLISH", RecognitionLanguage::english}, {"jaPANese", RecognitionLanguage::japanese},
      {"en", std::nullopt},                      {"", std::nullopt},
      {Json(1), std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value.dump());
    if (c.language) {
      EXPECT_EQ(language_from(c.value), *c.language);
      continue;
    }
    // language_from reports failure by throwing, so reaching the line after the call means that a
    // bad value was accepted. An exception of another type is not caught here and fails the test
    // too.
    try {
      language_from(c.value);
      ADD_FAILURE() << "read";
    } catch (const json::DecodeError& e) {
      EXPECT_STREQ(e.what(), "Unknown recognition language");
    }
  }
  // Inside a record the failure fails the whole read with its text.
  const auto model = decode_model_catalog(
      R"([{"id":"m","group":"g","name":"n","identity":"i","binding":"b","capabilities":{)"
      R"("text_input":"supported","image_input":"unknown","audio_input":"unknown",)"
      R"("video_input":"unknown","structured_generation":"unknown","streaming_text":"unknown",)"
      R"("reasoning_control":"unknown"},)"
      R"("signatures":[],"state":"available","languages":["english","Klingon"],)"
      R"("catalog_version":1,"catalogue":"runtime","supported_speeds":[]}])");
  // The first language, "english", is valid, so "Klingon" alone makes the whole catalog fail. What
  // language_from throws arrives here as the message of a failed result.
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().message(), "Unknown recognition language");
}

TEST(AIRecords, AVisualJobRequestIsWrittenWithoutAFrameItDoesNotName) {
  VisualJobRequest request{"item-1", AIKind::summary, SummaryScope::cumulative, std::nullopt,
                           false};
  // Comparing parsed documents leaves key order and spacing out of the check, yet an extra key,
  // even a null "frame", would still make them unequal.
  EXPECT_EQ(Json::parse(encode(request).value()),
            Json::parse(R"({"owner_id":"item-1","kind":"summary","scope":"cumulative",)"
                        R"("live":false})"));
  // The numbers 1, 2 and 3 differ so that a mix-up between epoch, sequence and time would show in
  // the JSON.
  request.frame = ScreenFrame{"item-1", 1, 2, 3, "h"};
  EXPECT_EQ(Json::parse(encode(request).value())["frame"],
            Json::parse(R"({"item_id":"item-1","epoch":1,"sequence":2,"time_ns":3,"handle":"h"})"));
}

}  // namespace
}  // namespace pellix::bridge
