#pragma once

// The UI layer's records of AI work in progress: the partial output of each running attempt of
// one owner's jobs, and the timing milestones of attempts. They are read from the engine's JSON
// documents; a milestone not yet reached is absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/engine_failure.h"
#include "bridge/pipeline_records.h"

namespace pellix::bridge {

struct PreviewBlock {
  std::string block_id;
  std::optional<std::string> text;
  bool operator==(const PreviewBlock&) const = default;
};

// One attempt's partial output; a new attempt of the same job is another preview.
struct AIJobPreview {
  std::string job_id;
  std::string attempt_id;
  std::string input_version;
  AIKind kind = AIKind::summary;
  SummaryScope scope = SummaryScope::current;
  std::optional<std::string> text;
  std::vector<PreviewBlock> blocks;
  bool operator==(const AIJobPreview&) const = default;
};

struct AIProgressSnapshot {
  std::uint64_t revision = 0;
  std::vector<AIJobPreview> previews;
  bool operator==(const AIProgressSnapshot&) const = default;
};

// Milliseconds since the attempt began, each recorded once, on a clock that never goes back.
struct AILatency {
  std::string job_id;
  std::string attempt_id;
  std::optional<std::uint64_t> slot_ms;
  std::optional<std::uint64_t> image_prepared_ms;
  std::optional<std::uint64_t> sent_ms;
  std::optional<std::uint64_t> provider_ready_ms;
  std::optional<std::uint64_t> first_result_ms;
  std::optional<std::uint64_t> first_display_ms;
  std::optional<std::uint64_t> completed_ms;
};

// The snapshot of one parsed document; throws json::DecodeError.
AIProgressSnapshot progress_from(const nlohmann::json& object);
nlohmann::json to_json(const AIProgressSnapshot& progress);
EngineResult<AIProgressSnapshot> decode_progress(std::string_view text);
EngineResult<std::vector<AILatency>> decode_latency(std::string_view text);

}  // namespace pellix::bridge
