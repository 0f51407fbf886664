#pragma once

// The UI layer's records of the shared AI queue's visual work: the kind of a job, a job as the
// queue holds it, and the request that asks for a visual job on a screen capture. They travel as
// JSON with the engine's snake_case keys; an absent optional value is left out. A job's state
// travels with its first letter upper-cased ("Queued") and reads with it in either case.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/analysis_records.h"
#include "bridge/engine_failure.h"
#include "bridge/screen_settings.h"
#include "bridge/visual_records.h"

namespace pellix::bridge {

enum class AIKind : std::uint8_t { transcription, recognition, translation, summary };

std::string_view raw_value(AIKind kind);

struct AIJob {
  std::string id;
  std::string owner_id;  // a recording, a capture item or a manual input
  std::string title;
  AIKind kind = AIKind::recognition;
  AnalysisJobState state = AnalysisJobState::queued;
  std::optional<std::string> waiting_reason;
  std::optional<std::string> input_version;
  InferenceSelection inference;
  std::optional<std::uint64_t> retry_at_ms;
  bool live = false;
  std::uint64_t created_at_ms = 0;
  std::optional<std::string> error;
  bool operator==(const AIJob&) const = default;
};

struct VisualJobRequest {
  std::string owner_id;  // the capture item
  AIKind kind = AIKind::recognition;
  SummaryScope scope = SummaryScope::current;
  std::optional<ScreenFrame> frame;
  bool live = false;
  bool operator==(const VisualJobRequest&) const = default;
};

EngineResult<std::string> encode(const VisualJobRequest& request);
EngineResult<AIJob> decode_ai_job(std::string_view text);

}  // namespace pellix::bridge
