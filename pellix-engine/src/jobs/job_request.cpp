/*
 * Answers questions about a request, such as whose it is and how it can be cancelled, so that
 * callers need not know which alternative the variant holds. The answers are plain reads with no
 * shared state: a visit picks the lambda, or the branch, that fits the held alternative. Results
 * returned by reference or pointer lie inside the request, so they must not outlive it or a change
 * of its alternative.
 */
#include "jobs/job_request.h"

#include <type_traits>

namespace pellix::jobs {
namespace {

// Matches by the member's name alone, so an alternative that gains a `cancellation` field is
// picked up by request_cancellation without an edit there.
template <class T>
concept CarriesCancellation = requires(const T& r) { r.cancellation; };

// Inherits the call operators of the lambdas it is built from, so overload resolution chooses by
// the held type. A lambda naming the exact type wins over a generic `const auto&` one.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Clang 16 deduces no template arguments for an aggregate without this guide.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// There is no generic lambda here, so a new alternative does not compile until it is given a kind.
// A kind does not identify the alternative: RemoveManualMedia and RemoveCaptureMedia both give
// kRemoveMedia.
JobKind request_kind(const JobRequest& request) {
  return std::visit(
      Overloaded{
          [](const request::ManualWork& r) { return r.kind; },
          [](const request::ImportDocument&) { return JobKind::kImportDocument; },
          [](const request::RemoveManualMedia&) { return JobKind::kRemoveMedia; },
          [](const request::AudioCapture&) { return JobKind::kAudioCapture; },
          [](const request::RecoverAudio&) { return JobKind::kRecoverAudio; },
          [](const request::ScreenCapture&) { return JobKind::kScreenCapture; },
          [](const request::ScreenCheckpoint&) { return JobKind::kScreenCheckpoint; },
          [](const request::AssembleVideo&) { return JobKind::kAssembleVideo; },
          [](const request::RecoverVideo&) { return JobKind::kRecoverVideo; },
          [](const request::SaveImage&) { return JobKind::kSaveImage; },
          [](const request::RemoveCaptureMedia&) { return JobKind::kRemoveMedia; },
          [](const request::RemoveCaptureHistory&) { return JobKind::kRemoveHistory; },
          [](const request::RemoveRecordingHistory&) { return JobKind::kRemoveHistory; },
          [](const request::PruneVideoWork&) { return JobKind::kPruneWork; },
          [](const request::LiveTranscription&) { return JobKind::kTranscription; },
          [](const request::Transcription&) { return JobKind::kTranscription; },
          [](const request::Summary&) { return JobKind::kSummary; },
          [](const request::VisualWork& r) { return r.kind; },
      },
      request);
}

// The explicit return types matter: a lambda without one would return a copy of the string, and
// the reference handed out would dangle. The generic lambda at the end serves the alternatives
// owned through `item_id`; one with neither its own lambda nor that field fails to compile.
const std::string& request_owner(const JobRequest& request) {
  return std::visit(
      Overloaded{
          [](const request::ManualWork& r) -> const std::string& { return r.manual_input_id; },
          [](const request::ImportDocument& r) -> const std::string& { return r.manual_input_id; },
          [](const request::RemoveManualMedia& r) -> const std::string& {
            return r.manual_input_id;
          },
          [](const request::AudioCapture& r) -> const std::string& { return r.recording_id; },
          [](const request::RecoverAudio& r) -> const std::string& { return r.recording_id; },
          [](const request::RemoveRecordingHistory& r) -> const std::string& {
            return r.recording_id;
          },
          [](const request::PruneVideoWork& r) -> const std::string& { return r.id; },
          [](const request::LiveTranscription& r) -> const std::string& { return r.recording_id; },
          [](const request::Transcription& r) -> const std::string& { return r.recording_id; },
          [](const request::Summary& r) -> const std::string& { return r.recording_id; },
          [](const auto& r) -> const std::string& { return r.item_id; },
      },
      request);
}

// A new alternative falls silently into the null case, so one that has an external id needs its
// own lambda here. A live source answers with its `request_id`, not the `run_id` it shares with
// the run's other sources.
const std::string* request_external_id_ptr(const JobRequest& request) {
  return std::visit(
      Overloaded{
          [](const request::ManualWork& r) -> const std::string* { return &r.ai_job_id; },
          [](const request::VisualWork& r) -> const std::string* { return &r.ai_job_id; },
          [](const request::LiveTranscription& r) -> const std::string* { return &r.request_id; },
          [](const request::Transcription& r) -> const std::string* { return &r.run_id; },
          [](const request::Summary& r) -> const std::string* { return &r.summary_job_id; },
          [](const auto&) -> const std::string* { return nullptr; },
      },
      request);
}

// Copies the id, so this result may outlive the request. An id that is present but empty still
// comes back as a value, not as nullopt.
std::optional<std::string> request_external_id(const JobRequest& request) {
  const auto* id = request_external_id_ptr(request);
  if (id == nullptr) return std::nullopt;
  return *id;
}

const scheduling::SchedulerRequest* request_shared_admission(const JobRequest& request) {
  const auto* live = std::get_if<request::LiveTranscription>(&request);
  return live == nullptr ? nullptr : &live->admission;
}

JobCancellation request_cancellation(const JobRequest& request) {
  return std::visit(
      [](const auto& r) -> JobCancellation {
        // The branch not taken is discarded at compile time, which lets alternatives without the
        // field pass through the same lambda.
        if constexpr (CarriesCancellation<std::decay_t<decltype(r)>>) {
          return r.cancellation;
        } else {
          // Made anew on each call: asking twice about a ScreenCapture gives two unrelated pairs,
          // so the caller must keep the first one.
          return JobCancellation{};
        }
      },
      request);
}

}  // namespace pellix::jobs
