#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/engine_error.h"
#include "jobs/job_kind.h"
#include "media/media_registry.h"
#include "records/capture_records.h"
#include "records/manual_records.h"
#include "records/recording_records.h"
#include "records/screen_result_records.h"
#include "runtime/cancellation_token.h"
#include "runtime/watch.h"
#include "scheduling/scheduler.h"

namespace pellix::recording {
class InputReceiver;
class RecordingInput;
}  // namespace pellix::recording

namespace pellix::jobs {

inline constexpr std::string_view kNoJobBodyText = "No job body for ";

// A job's settle flag: false while the job lives, true once it settled. Every holder of a sender
// keeps it open; a waiter also stops waiting when the last sender is gone.
using SettleSender = runtime::WatchSender<bool>;
using SettleReceiver = runtime::WatchReceiver<bool>;

// The cancellation token and settle flag of one job, handed in by a caller that wants to cancel
// or await work it hands over.
struct JobCancellation {
  runtime::CancellationToken token;
  SettleSender settled{false};
};

// A value of a request or an answer kept on the heap. A job's request and answer pass through
// several coroutine frames, and the runtime recycles a frame only up to about a kilobyte: one
// large alternative would make every job's frames, and every move of its variant, as large as
// itself. The box always holds a value (only a moved-from box is empty); copies copy the value.
template <class T>
class Boxed {
 public:
  Boxed() : value_(std::make_unique<T>()) {}
  Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}  // NOLINT: converts
  Boxed(const Boxed& other) : value_(std::make_unique<T>(*other)) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) value_ = std::make_unique<T>(*other);
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  ~Boxed() = default;

  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }
  bool operator==(const Boxed& other) const { return *value_ == *other; }

 private:
  std::unique_ptr<T> value_;
};

// The requests. Each later subsystem adds what its job body reads to its own variant; the
// registry reads only the kind, the owner, the external id and the carried cancellation.
namespace request {
struct ManualWork {
  std::string manual_input_id;
  std::string ai_job_id;
  JobKind kind = JobKind::kTranscription;  // the work's AI kind
  JobCancellation cancellation;
};
struct ImportDocument {
  records::ManualAttachment attachment;
  std::string manual_input_id;
  std::string picked_path;
  JobCancellation cancellation;
};
struct RemoveManualMedia {
  std::string manual_input_id;
};
// A live recording's consumer: the ingest of its input and the encoding beside it. The claim on
// the recording's media for writing travels with the job and goes when the job ends.
struct AudioCapture {
  std::string recording_id;
  JobCancellation cancellation;
  std::shared_ptr<recording::RecordingInput> input;
  std::shared_ptr<recording::InputReceiver> receiver;
  std::shared_ptr<media::MediaClaim> claim;
};
// A save from the journal and the stored encoding; `input` is the closed placeholder that holds
// the recording's place among the active inputs meanwhile.
struct RecoverAudio {
  std::string recording_id;
  JobCancellation cancellation;
  std::shared_ptr<recording::RecordingInput> input;
};
// A screen capture start: the id of the item it creates and what to capture.
struct ScreenCapture {
  std::string item_id;
  Boxed<records::ScreenStart> start;
};
struct ScreenCheckpoint {
  std::string item_id;
  std::uint64_t duration_ns = 0;
};
struct AssembleVideo {
  std::string item_id;
  std::uint64_t end_ns = 0;
  std::optional<std::string> error;
};
struct RecoverVideo {
  std::string item_id;
};
struct SaveImage {
  std::string item_id;
  std::vector<std::uint8_t> image;
};
struct RemoveCaptureMedia {
  std::string item_id;
};
struct RemoveCaptureHistory {
  std::string item_id;
};
struct RemoveRecordingHistory {
  std::string recording_id;
};
struct PruneVideoWork {
  std::string id;
  bool capture_item = false;  // set: a capture item's video fragments; clear: a recording's work
};
// One source of a live run; the audio arrives through the analysis service, keyed by the
// source's request id. The sources of one run follow one recording together, so the scheduler
// admits them as one request, the run's, which each source's job joins.
struct LiveTranscription {
  std::string recording_id;
  std::string run_id;
  records::AudioSource source{};
  std::string request_id;
  JobCancellation cancellation;
  scheduling::SchedulerRequest admission;
};
struct Transcription {
  std::string recording_id;
  std::string run_id;
  JobCancellation cancellation;
};
struct Summary {
  std::string recording_id;
  std::string summary_job_id;
  JobCancellation cancellation;
};
// A screen-image job the AI worker started, with its work as it left the queue.
struct VisualWork {
  std::string item_id;
  std::string ai_job_id;
  JobKind kind = JobKind::kRecognition;  // the work's AI kind
  JobCancellation cancellation;
  Boxed<records::VisualWork> work;
};
}  // namespace request

using JobRequest =
    std::variant<request::ManualWork, request::ImportDocument, request::RemoveManualMedia,
                 request::AudioCapture, request::RecoverAudio, request::ScreenCapture,
                 request::ScreenCheckpoint, request::AssembleVideo, request::RecoverVideo,
                 request::SaveImage, request::RemoveCaptureMedia, request::RemoveCaptureHistory,
                 request::RemoveRecordingHistory, request::PruneVideoWork,
                 request::LiveTranscription, request::Transcription, request::Summary,
                 request::VisualWork>;

// What a successful job body returns; made from the plain value (`JobOutput(item)`) and read
// with output_if.
using JobOutput = std::variant<std::monostate, Boxed<records::RecordingSnapshot>,
                               Boxed<records::CaptureItem>, Boxed<records::ManualAttachment>>;
using JobResult = std::expected<JobOutput, engine::EngineError>;

// The output's value when it is a T, else null.
template <class T>
T* output_if(JobOutput& output) {
  auto* boxed = std::get_if<Boxed<T>>(&output);
  return boxed == nullptr ? nullptr : &**boxed;
}
template <class T>
const T* output_if(const JobOutput& output) {
  const auto* boxed = std::get_if<Boxed<T>>(&output);
  return boxed == nullptr ? nullptr : &**boxed;
}

JobKind request_kind(const JobRequest& request);
// The recording, capture item or manual input the job works for.
const std::string& request_owner(const JobRequest& request);
// The AI job, transcription run or summary job the job carries out; none for media work.
std::optional<std::string> request_external_id(const JobRequest& request);
// The same in place: null for media work; valid while the request is.
const std::string* request_external_id_ptr(const JobRequest& request);
// The scheduler request that several jobs hold together, each joining it (the sources of one
// live run), or none when the job's own external id is admitted alone.
const scheduling::SchedulerRequest* request_shared_admission(const JobRequest& request);
// The pair the request carries, or a fresh one.
JobCancellation request_cancellation(const JobRequest& request);

}  // namespace pellix::jobs
