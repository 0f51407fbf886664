#pragma once

// The AI engine fixture with the requests of the planning service: a screenshot's analysis
// through its saved image, and the outputs and executions of stored plans.

#include <string>

#include "ai/ai_test_support.h"
#include "planning/plan_actions.h"
#include "planning/plan_outputs.h"
#include "planning/plan_submission.h"
#include "planning/screen_submission.h"
#include "storage/capture_store.h"

namespace pellix::planning::testing {

using ai::testing::AiEngineTest;
using records::AnalysisJobState;
using records::ArtifactContract;

// Answers every generation by what it asks: a translation echoes its input marked, a summary
// names its input's size.
inline inference::GenerationResult echo_answer(const inference::GenerationRequest& request) {
  if (request.system_text.starts_with("Translate")) {
    return inference::GenerationOutput{"EN: " + request.user_text, records::GenerationUsage{10, 5},
                                       "fake-runtime-1"};
  }
  return inference::GenerationOutput{"- " + std::to_string(request.user_text.size()) + " characters",
                                     records::GenerationUsage{20, 7}, "fake-runtime-1"};
}

class PlanningTest : public AiEngineTest {
 protected:
  void SetUp() override {
    // Its model reads text only, so translations and summaries of a screen go through the
    // recognized text.
    provider_->set_accepts_images(false);
    AiEngineTest::SetUp();
    recognizer_->respond = [](const records::OcrRequest&) {
      return std::optional<engine::AnalysisResult<std::vector<records::TextBlock>>>(
          std::vector<records::TextBlock>{ai::testing::block("b1", "ようこそ"),
                                          ai::testing::block("b2", "設定を開く")});
    };
  }

  records::ScreenFrame saved_frame(const std::string& item) {
    auto stored = capture::store::item(library(), item);
    EXPECT_TRUE(stored);
    return records::ScreenFrame{item, stored ? stored->epoch : 0, 1, 0, "saved-media"};
  }
  // The screenshot's recognition, translation and summary, as its settings ask.
  records::AnalysisRequest screen_analysis(const std::string& item) {
    auto stored = capture::store::item(library(), item);
    EXPECT_TRUE(stored);
    return service::screen_request(item, saved_frame(item), stored->settings);
  }
  const records::PlanOutputSnapshot* output_of(const records::AnalysisPlanSnapshot& plan,
                                               ArtifactContract contract) {
    for (const auto& output : plan.outputs) {
      if (output.contract == contract) return &output;
    }
    return nullptr;
  }
  std::optional<AnalysisJobState> output_state(const std::string& plan_id, ArtifactContract contract) {
    auto snapshot = engine_->analysis_plan_snapshot(plan_id);
    if (!snapshot) return std::nullopt;
    const auto* output = output_of(*snapshot, contract);
    if (output == nullptr) return std::nullopt;
    return output->state;
  }
  bool output_reaches(const std::string& plan_id, ArtifactContract contract, AnalysisJobState wanted) {
    return ai::testing::eventually([&] { return output_state(plan_id, contract) == wanted; });
  }
  std::optional<records::AnalysisExecutionSnapshot> execution(const std::string& owner,
                                                              const std::string& plan_id,
                                                              ArtifactContract contract) {
    auto executions = service::output_actions(state(), owner, plan_id);
    EXPECT_TRUE(executions) << (executions ? "" : executions.error().text());
    if (!executions) return std::nullopt;
    for (auto& found : *executions) {
      if (found.reference.contract == contract) return found;
    }
    return std::nullopt;
  }
};

}  // namespace pellix::planning::testing
