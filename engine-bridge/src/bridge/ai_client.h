#pragma once

// The engine client's AI and analysis-plan operations for code that should hold no more than
// them (the analysis model, the AI status views). A small value: copies share the client, which
// must outlive them; each call takes its turn on the client like the client's own operations and
// fails as they do.

#include <QFuture>
#include <optional>
#include <string>
#include <vector>

#include "bridge/engine_client.h"

namespace pellix::bridge {

class AIClient {
 public:
  explicit AIClient(EngineClient& client) : client_(&client) {}

  QFuture<EngineResult<std::vector<ModelRuntimeInfo>>> model_catalog() const;
  QFuture<EngineResult<AnalysisPlanSnapshot>> preview_analysis(AnalysisRequest request) const;
  QFuture<EngineResult<AnalysisPlanSnapshot>> submit_analysis(AnalysisRequest request) const;
  QFuture<EngineResult<std::optional<AnalysisPlanSnapshot>>> submit_screen_frame(
      ScreenFrame frame) const;
  QFuture<EngineResult<AnalysisPlanSnapshot>> analysis_plan_snapshot(std::string id) const;
  QFuture<EngineResult<void>> cancel_plan_output(std::string plan_id,
                                                 ArtifactContract output) const;
  QFuture<EngineResult<AnalysisPlanSnapshot>> retry_plan_output(std::string plan_id,
                                                                ArtifactContract output) const;
  QFuture<EngineResult<records::AIOverview>> overview() const;
  QFuture<EngineResult<void>> set_capabilities(
      std::vector<records::AICapability> capabilities) const;
  QFuture<EngineResult<AIJob>> submit_visual_job(VisualJobRequest request) const;
  QFuture<EngineResult<void>> cancel_job(std::string id) const;
  // The engine's run and job records are dropped: the caller follows the work through the
  // overview and the engine's events.
  QFuture<EngineResult<void>> transcribe(std::string recording_id, bool retry) const;
  QFuture<EngineResult<void>> summarize(std::string recording_id,
                                        std::optional<std::string> template_id, bool retry) const;
  // Retries the job, then reads the overview as a second turn on the client (other work may come
  // between the two); a refused retry ends there, reading nothing.
  QFuture<EngineResult<records::AIOverview>> retry_job(std::string id) const;

 private:
  EngineClient* client_;
};

}  // namespace pellix::bridge
