// The summarizer adapter's progress calls: whatever way the provider answers, the sink hands the
// engine what it held back before the answer, and nothing after it.

#include "bridge/analysis_adapters.h"

#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "bindings/callback_reply.h"
#include "bindings/interface_check.h"
#include "bridge/testing/progress_log.h"

namespace pellix::bridge {
namespace {

// Reports its draft in two steps, the second within the first one's interval, answers with
// `outcome`, and keeps the sink to report once more after its answer.
class DraftingSummarizer final : public Summarizer {
 public:
  // The outcome is fixed at construction, so one class plays the answering and the failing
  // provider.
  explicit DraftingSummarizer(std::expected<std::string, AnalysisFailure> outcome)
      : outcome_(std::move(outcome)) {}
  void generate(SummaryRequest, AnalysisDone<std::string> done) override { done(outcome_); }
  void generate_with_progress(SummaryRequest, std::shared_ptr<GenerationProgressSink> progress,
                              AnalysisDone<std::string> done) override {
    progress->ready();
    progress->summary("Part");
    // This text reaches the log only if closing the sink flushes it, as it comes too soon after
    // "Part" to be passed on at once.
    progress->summary("Part one");
    done(outcome_);
    // The handler has closed the sink by now, so this text must never show up in the log.
    progress->summary("Part one, late");
  }
  void cancel(std::string, AnalysisDone<void> done) override { done({}); }

 private:
  const std::expected<std::string, AnalysisFailure> outcome_;
};

// Runs the same drafts against one success and two kinds of failure. Only the answer code may
// differ between the cases, while the reports and their order must be the same.
TEST(SummarizerAdapterTest, AProgressCallFlushesItsSinkBeforeItAnswersEitherWay) {
  struct Case {
    const char* name;
    std::expected<std::string, AnalysisFailure> outcome;
    // The code the reply is expected to deliver: 0 for a result, 1 for a failure of either kind.
    std::int8_t code;
  };
  const Case kCases[] = {
      {"the provider answers", std::string("Part one."), 0},
      {"the provider fails",
       std::unexpected(AnalysisFailure{AnalysisFailure::Kind::failed, "model stopped"}), 1},
      {"the input is too long",
       std::unexpected(AnalysisFailure{AnalysisFailure::Kind::context_limit, "too long"}), 1},
  };
  // Stops the test before any call goes through the binding if its interface check does not pass.
  ASSERT_EQ(bindings::interface_check(), bindings::InterfaceCheck::kOk);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<testing::ProgressLog>();
    // Weak pointers let the test watch each sink without keeping it alive, which the last
    // expectation depends on.
    std::vector<std::weak_ptr<NativeProgressSink>> sinks;
    // The maker ignores the binding's progress object, which is why the call below can pass a null
    // one.
    SummarizerAdapter adapter(std::make_shared<DraftingSummarizer>(c.outcome), [&](auto) {
      auto sink = testing::logged_sink(log);
      sinks.push_back(sink);
      return sink;
    });
    // The reply carries the log's address as a plain integer and does not own it, so `log` has to
    // outlive the call.
    adapter.generate_with_progress(
        wire::FfiSummaryRequest{.request_id = "sum-1",
                                .language = wire::FfiRecognitionLanguage::English,
                                .task_prompt = "Summarize the meeting.",
                                .instructions = "Write Markdown.",
                                .input = "Part one of the meeting.",
                                .final_pass = true,
                                .maximum_response_tokens = 400},
        nullptr,
        bindings::Reply<std::string, wire::FfiAnalysisError>(
            &testing::answered_with_log, reinterpret_cast<std::uint64_t>(log.get()),
            std::stop_token{}));
    // One list serves two checks: `at_answer` shows that the held text came before the answer, and
    // `reports` shows that the late text was not added afterwards.
    const std::vector<std::string> drafted{"ready", "summary Part", "summary Part one"};
    std::lock_guard lock(log->mutex);
    // Must hold before `at_answer` is dereferenced below, and fails if no answer arrived.
    ASSERT_TRUE(log->at_answer);
    EXPECT_EQ(log->answer_code, c.code);
    EXPECT_EQ(*log->at_answer, drafted);
    EXPECT_EQ(log->reports, drafted);
    ASSERT_EQ(sinks.size(), 1U);
    // The adapter and its provider are still alive here, so an expired sink shows that neither
    // holds on to it after the call.
    EXPECT_TRUE(sinks[0].expired());
  }
}

}  // namespace
}  // namespace pellix::bridge
