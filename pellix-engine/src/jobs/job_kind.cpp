/*
 * Maps each job kind to its name, group and media weight, and groups, phases and waiting reasons
 * to their names, by using the enum value as an index into constant tables. Name lookup searches
 * the kind table in the other direction. Nothing here changes at run time, so calls need no lock
 * or order.
 */
#include "jobs/job_kind.h"

namespace pellix::jobs {
namespace {

struct KindRow {
  std::string_view name;
  ExecutionGroup group;
  // The registry tests this for equality with 1, so a weight of 2 would count as no media work.
  std::uint32_t media_io_weight;
};

// Indexed by the kind's code.
constexpr std::array<KindRow, kJobKindCount> kKinds = {{
    {"audio_capture", ExecutionGroup::kCapture, 0},
    {"screen_capture", ExecutionGroup::kCapture, 0},
    {"screen_checkpoint", ExecutionGroup::kCapture, 0},
    {"transcription", ExecutionGroup::kAnalysis, 0},
    {"recognition", ExecutionGroup::kAnalysis, 0},
    {"translation", ExecutionGroup::kAnalysis, 0},
    {"summary", ExecutionGroup::kAnalysis, 0},
    {"save_image", ExecutionGroup::kMediaProcessing, 1},
    {"import_document", ExecutionGroup::kMediaProcessing, 1},
    {"save_audio", ExecutionGroup::kMediaProcessing, 1},
    {"assemble_video", ExecutionGroup::kMediaProcessing, 1},
    {"recover_audio", ExecutionGroup::kMediaProcessing, 1},
    {"recover_video", ExecutionGroup::kMediaProcessing, 1},
    {"remove_media", ExecutionGroup::kMediaCleanup, 1},
    {"remove_history", ExecutionGroup::kMediaCleanup, 1},
    {"prune_work", ExecutionGroup::kMediaCleanup, 1},
}};

constexpr std::array<std::string_view, 4> kGroupNames = {"capture", "analysis",
                                                         "media_processing", "media_cleanup"};
constexpr std::array<std::string_view, 4> kPhaseNames = {"waiting", "starting", "running",
                                                         "settling"};
// Must follow the order of WaitingReason; a missing last entry would still compile and give an
// empty name.
constexpr std::array<std::string_view, 9> kReasonNames = {
    "capacity", "dependencies", "capture", "provider", "setup",
    "source",   "operation",    "model",   "queue"};

// Unchecked index: kind must be below kJobKindCount.
const KindRow& row(JobKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view job_kind_name(JobKind kind) { return row(kind).name; }

// Exact, case-sensitive match; an unknown or empty name gives nullopt.
std::optional<JobKind> job_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    // The row index is the code: "save_image" matches at i = 7, which is kSaveImage.
    if (kKinds[i].name == name) return static_cast<JobKind>(i);
  }
  return std::nullopt;
}

ExecutionGroup group_of(JobKind kind) { return row(kind).group; }
std::uint32_t media_io_weight(JobKind kind) { return row(kind).media_io_weight; }
bool is_media_processing(JobKind kind) {
  return group_of(kind) == ExecutionGroup::kMediaProcessing;
}

std::string_view execution_group_name(ExecutionGroup group) {
  return kGroupNames[static_cast<std::size_t>(group)];
}
std::string_view job_phase_name(JobPhase phase) {
  return kPhaseNames[static_cast<std::size_t>(phase)];
}
// The view refers to a string literal, so it stays valid for the whole program.
std::string_view waiting_reason_name(WaitingReason reason) {
  return kReasonNames[static_cast<std::size_t>(reason)];
}

}  // namespace pellix::jobs
