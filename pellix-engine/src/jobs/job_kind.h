#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace pellix::jobs {

// The kinds of background work. The group and media input/output weight of each kind are fixed
// by one table (job_kind.cpp); a caller never chooses them.
enum class JobKind : std::uint8_t {
  kAudioCapture = 0,
  kScreenCapture = 1,
  kScreenCheckpoint = 2,
  kTranscription = 3,
  kRecognition = 4,
  kTranslation = 5,
  kSummary = 6,
  kSaveImage = 7,
  kImportDocument = 8,
  kSaveAudio = 9,
  kAssembleVideo = 10,
  kRecoverAudio = 11,
  kRecoverVideo = 12,
  kRemoveMedia = 13,
  kRemoveHistory = 14,
  kPruneWork = 15,
};
inline constexpr std::size_t kJobKindCount = 16;

enum class ExecutionGroup : std::uint8_t {
  kCapture = 0,
  kAnalysis = 1,
  kMediaProcessing = 2,
  kMediaCleanup = 3,
};
inline constexpr std::array<ExecutionGroup, 4> kExecutionGroups = {
    ExecutionGroup::kCapture, ExecutionGroup::kAnalysis, ExecutionGroup::kMediaProcessing,
    ExecutionGroup::kMediaCleanup};

enum class JobPhase : std::uint8_t { kWaiting = 0, kStarting = 1, kRunning = 2, kSettling = 3 };

enum class WaitingReason : std::uint8_t {
  kCapacity = 0,
  kDependencies = 1,
  kCapture = 2,
  kProvider = 3,
  kSetup = 4,
  kSource = 5,
  kOperation = 6,
  kModel = 7,
  kQueue = 8,
};

// Admitted media jobs across both media groups at once.
inline constexpr std::uint32_t kMediaIoCapacity = 2;

std::string_view job_kind_name(JobKind kind);
std::optional<JobKind> job_kind_from_name(std::string_view name);
ExecutionGroup group_of(JobKind kind);
// 1 for the kinds that read or write media files (save_image .. prune_work), else 0.
std::uint32_t media_io_weight(JobKind kind);
// save_image .. recover_video: one of these per owner is admitted at a time.
bool is_media_processing(JobKind kind);

std::string_view execution_group_name(ExecutionGroup group);
std::string_view job_phase_name(JobPhase phase);
std::string_view waiting_reason_name(WaitingReason reason);

}  // namespace pellix::jobs
