#pragma once

// The job activity view: per execution group how many jobs run and wait, and the tree of jobs
// with their phase, wait reason and target. The engine hands it over as one JSON text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/engine_failure.h"

namespace pellix::bridge {

enum class JobActivityGroup : std::uint8_t { capture, analysis, media_processing, media_cleanup };
enum class JobActivityKind : std::uint8_t {
  audio_capture,
  screen_capture,
  screen_checkpoint,
  transcription,
  recognition,
  translation,
  summary,
  save_image,
  import_document,
  save_audio,
  assemble_video,
  recover_audio,
  recover_video,
  remove_media,
  remove_history,
  prune_work
};
enum class JobActivityPhase : std::uint8_t { waiting, starting, running, settling };
enum class JobActivityWait : std::uint8_t {
  capacity,
  dependencies,
  capture,
  provider,
  setup,
  source,
  operation,
  model,
  queue
};
enum class AnalysisSourceClass : std::uint8_t { image, video, audio, manual };

std::string_view raw_value(JobActivityKind kind);

struct JobActivityTarget {
  std::string owner_id;
  AnalysisSourceClass source = AnalysisSourceClass::audio;
  bool operator==(const JobActivityTarget&) const = default;
};

struct JobActivityEntry {
  std::string id;
  std::optional<std::string> title;
  JobActivityKind kind = JobActivityKind::audio_capture;
  JobActivityPhase phase = JobActivityPhase::waiting;
  std::optional<JobActivityWait> waiting_reason;
  std::optional<JobActivityTarget> target;
  std::vector<JobActivityEntry> children;
  bool operator==(const JobActivityEntry&) const = default;
};

struct JobActivityGroupSnapshot {
  JobActivityGroup group = JobActivityGroup::capture;
  std::uint32_t running = 0;
  std::uint32_t queued = 0;
  std::optional<std::uint32_t> capacity;
  std::uint32_t used = 0;
  std::vector<JobActivityEntry> jobs;
  bool operator==(const JobActivityGroupSnapshot&) const = default;
};

struct JobActivitySnapshot {
  std::uint32_t running = 0;
  std::uint32_t queued = 0;
  std::vector<JobActivityGroupSnapshot> groups;
  // Per source of AI work; kept as the engine's objects until the analysis records join.
  std::vector<nlohmann::json> source_resources;
  std::uint32_t media_io_used = 0;
  std::uint32_t media_io_capacity = 0;
  bool operator==(const JobActivitySnapshot&) const = default;
};

EngineResult<JobActivitySnapshot> decode_job_activity(std::string_view text);

}  // namespace pellix::bridge
