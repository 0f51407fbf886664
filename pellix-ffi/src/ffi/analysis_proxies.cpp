/*
 * Carries the engine's transcriber and summarizer calls over to function tables that the UI side
 * registers. A call first looks for its slot in the table and, when that is missing, answers its
 * completion with a failure and stops. Otherwise the request becomes a buffer, the completion is
 * wrapped in a handler, and both go out together with the C function through which the answer
 * returns. One table per interface is shared by its proxies, and the handle passed with each call
 * tells the UI objects apart.
 */
#include "ffi/analysis_proxies.h"

#include "ffi/callback_outcome.h"
#include "ffi/dto_convert.h"

namespace pellix::ffi {
namespace {

constexpr std::string_view kTranscriberInterface = "ForeignTranscriber";
constexpr std::string_view kSummarizerInterface = "ForeignSummarizer";

using AnalysisE = core::AnalysisError;

// Wraps a poll's completion for the callback layer. The outcome is read either as a recognition
// update or as an analysis error, and both are converted to the engine's own types before `done`
// sees them.
CallbackAnswer update_handler(engine::AnalysisCompletion<engine::RecognitionUpdate> done) {
  // Has to be taken before the next statement moves `done` into the handler; afterwards the
  // completion is only a moved-from shell.
  auto abandonment = done.abandonment();
  CallbackHandler handler = [done = std::move(done)](CallbackOutcome outcome) mutable {
    auto value = outcome_value<wire::FfiRecognitionUpdate, wire::FfiAnalysisError>(outcome);
    if (!value) {
      done(std::unexpected(from_wire(value.error())));
    } else {
      done(from_wire(std::move(*value)));
    }
  };
  return {std::move(handler), std::move(abandonment)};
}

// The registered table when it serves `field`; otherwise `done` is refused as the interface's
// internal fault and the answer is null.
template <class Table, class Slot, class Done>
const Table* serving(const CallbackTableSlot<Table>& slot, Slot Table::*field, Done& done,
                     std::string_view interface, std::string_view method) {
  // Loaded once, so the table whose slot is tested is also the table the caller gets.
  const Table* t = slot.load();
  if (t != nullptr && t->*field != nullptr) return t;
  // This uses up `done`: a caller that receives null must return without answering it again.
  done(std::unexpected(AnalysisE::failed(unregistered_text(interface, method))));
  return nullptr;
}

}  // namespace

CallbackTableSlot<ForeignTranscriberVTable>& transcriber_table() {
  // Built on first use, which the language makes thread-safe, and the same slot for every caller,
  // so a table registered through it is seen by proxies that already exist.
  static CallbackTableSlot<ForeignTranscriberVTable> slot;
  return slot;
}

CallbackTableSlot<ForeignSummarizerVTable>& summarizer_table() {
  static CallbackTableSlot<ForeignSummarizerVTable> slot;
  return slot;
}

// --- Records ------------------------------------------------------------------------------------

wire::FfiTranscriptionRequest to_wire(engine::TranscriptionRequest request) {
  // Filled by position, so the order here must follow the field order of the wire record; the same
  // holds for the other braced conversions below.
  return {std::move(request.request_id), to_wire_enum<wire::FfiAudioSource>(request.source),
          to_wire_enum<wire::FfiRecognitionLanguage>(request.language),
          std::move(request.audio_path), request.total_frames};
}

wire::FfiRecognitionAudio to_wire(engine::RecognitionAudio audio) {
  return {std::move(audio.request_id), audio.start_frame, audio.channels, std::move(audio.pcm)};
}

wire::FfiRecognitionUpdate to_wire(engine::RecognitionUpdate update) {
  // The leading `{}` leaves the event list empty; the loop fills it in the order of the source.
  wire::FfiRecognitionUpdate out{{}, update.processed_frames, update.finished};
  out.events.reserve(update.events.size());
  // A non-const reference, so that each text is moved out of the by-value `update` instead of
  // copied.
  for (auto& e : update.events) {
    out.events.push_back({e.sequence, e.start_frame, e.end_frame, std::move(e.text), e.is_final});
  }
  return out;
}

// The engine's request knows no language, task prompt or answer bound of its own: its
// instructions already hold the task, and the on-device model answers in the instructions'
// language within its own limit.
wire::FfiSummaryRequest to_wire(engine::SummaryRequest request) {
  wire::FfiSummaryRequest out;
  out.request_id = std::move(request.request_id);
  out.instructions = std::move(request.instructions);
  out.input = std::move(request.text);
  return out;
}

engine::TranscriptionRequest from_wire(wire::FfiTranscriptionRequest request) {
  return {std::move(request.request_id), from_wire_enum<records::AudioSource>(request.source),
          from_wire_enum<records::RecognitionLanguage>(request.language),
          std::move(request.audio_path), request.total_frames};
}

engine::RecognitionAudio from_wire(wire::FfiRecognitionAudio audio) {
  return {std::move(audio.request_id), audio.start_frame, audio.channels,
          std::move(audio.pcm_f32_le)};
}

engine::RecognitionUpdate from_wire(wire::FfiRecognitionUpdate update) {
  engine::RecognitionUpdate out{{}, update.processed_frames, update.finished};
  out.events.reserve(update.events.size());
  for (auto& e : update.events) {
    out.events.push_back({e.sequence, e.start_frame, e.end_frame, std::move(e.text), e.is_final});
  }
  return out;
}

engine::SummaryRequest from_wire(wire::FfiSummaryRequest request) {
  // The task prompt goes in front of the instructions, split off by a blank line: "A" with
  // instructions "B" gives "A\n\nB", "A" alone gives "A" with no trailing break, and an empty
  // prompt leaves "B" untouched.
  std::string instructions = std::move(request.instructions);
  if (!request.task_prompt.empty()) {
    instructions = instructions.empty() ? std::move(request.task_prompt)
                                        : std::move(request.task_prompt) + "\n\n" + instructions;
  }
  return {std::move(request.request_id), std::move(instructions), std::move(request.input)};
}

// --- Transcriber ---------------------------------------------------------------------------------

TranscriberProxy::~TranscriberProxy() {
  // Tests the table itself instead of using `serving`, since a destructor has no completion to
  // refuse; without a table or a `free` slot it does nothing.
  const auto* t = transcriber_table().load();
  if (t != nullptr && t->free != nullptr) t->free(handle_);
}

void TranscriberProxy::start(engine::TranscriptionRequest request,
                             engine::AnalysisCompletion<void> done) {
  // Comes first because a refusal needs `done` still intact, and so that a refused call builds no
  // buffer.
  const auto* t = serving(transcriber_table(), &ForeignTranscriberVTable::start, done,
                          kTranscriberInterface, "start");
  if (t == nullptr) return;
  const EngineBuffer arg = lower(to_wire(std::move(request)));
  // The lambda borrows `arg` and `t` by reference, so it must run before this method returns. The
  // handler owns the completion and does not depend on this frame. `complete_void` has to pair
  // with `void_handler`, as the answer carries no value.
  call_callback(void_handler(std::move(done)),
                [&](CallbackCall c) { t->start(handle_, arg, &complete_void, c.data, c.notice); });
}

void TranscriberProxy::append(engine::RecognitionAudio audio,
                              engine::AnalysisCompletion<void> done) {
  const auto* t = serving(transcriber_table(), &ForeignTranscriberVTable::append, done,
                          kTranscriberInterface, "append");
  if (t == nullptr) return;
  const EngineBuffer arg = lower(to_wire(std::move(audio)));
  call_callback(void_handler(std::move(done)),
                [&](CallbackCall c) { t->append(handle_, arg, &complete_void, c.data, c.notice); });
}

void TranscriberProxy::poll(std::string request_id,
                            engine::AnalysisCompletion<engine::RecognitionUpdate> done) {
  const auto* t = serving(transcriber_table(), &ForeignTranscriberVTable::poll, done,
                          kTranscriberInterface, "poll");
  if (t == nullptr) return;
  // The id travels as plain text, not as a lowered record; the answer does carry a record, hence
  // `complete_buffer` with `update_handler`.
  const EngineBuffer arg = make_buffer(request_id);
  call_callback(update_handler(std::move(done)),
                [&](CallbackCall c) { t->poll(handle_, arg, &complete_buffer, c.data, c.notice); });
}

void TranscriberProxy::finish_input(std::string request_id, engine::AnalysisCompletion<void> done) {
  // The slot and its name are separate arguments, so they must be changed together.
  call_with_text(transcriber_table(), &ForeignTranscriberVTable::finish_input,
                 kTranscriberInterface, "finish_input", handle_, request_id, std::move(done),
                 &void_handler);
}

void TranscriberProxy::cancel(std::string request_id, engine::AnalysisCompletion<void> done) {
  call_with_text(transcriber_table(), &ForeignTranscriberVTable::cancel, kTranscriberInterface,
                 "cancel", handle_, request_id, std::move(done), &void_handler);
}

// --- Summarizer ----------------------------------------------------------------------------------

SummarizerProxy::~SummarizerProxy() {
  const auto* t = summarizer_table().load();
  if (t != nullptr && t->free != nullptr) t->free(handle_);
}

void SummarizerProxy::summarize(engine::SummaryRequest request,
                                engine::AnalysisCompletion<std::string> done) {
  // The engine's `summarize` is served by the slot named `generate`, and a refusal names that
  // slot.
  const auto* t = serving(summarizer_table(), &ForeignSummarizerVTable::generate, done,
                          kSummarizerInterface, "generate");
  if (t == nullptr) return;
  const EngineBuffer arg = lower(to_wire(std::move(request)));
  call_callback(text_handler(std::move(done)), [&](CallbackCall c) {
    t->generate(handle_, arg, &complete_buffer, c.data, c.notice);
  });
}

void SummarizerProxy::generate_with_progress(engine::SummaryRequest request,
                                             std::shared_ptr<GenerationProgressObject> progress,
                                             TextAnswer done) {
  const auto* t = serving(summarizer_table(), &ForeignSummarizerVTable::generate_with_progress,
                          done, kSummarizerInterface, "generate_with_progress");
  if (t == nullptr) return;
  const EngineBuffer arg = lower(to_wire(std::move(request)));
  // Passed without a move, so `progress` is still valid for `holding` on the next line; the two
  // statements cannot be swapped. Standing after the `serving` test, it creates no handle for a
  // refused call.
  const std::uint64_t lent = insert_object(progress);
  call_callback(text_handler(holding(std::move(progress), std::move(done))), [&](CallbackCall c) {
    t->generate_with_progress(handle_, arg, lent, &complete_buffer, c.data, c.notice);
  });
}

void SummarizerProxy::summarize_with_progress(
    engine::SummaryRequest request, std::shared_ptr<progress::GenerationProgressSink> progress,
    engine::AnalysisCompletion<std::string> done) {
  // The new object's only reference is moved along, so from here its life rests on what
  // `generate_with_progress` keeps.
  generate_with_progress(std::move(request),
                         std::make_shared<GenerationProgressObject>(std::move(progress)),
                         std::move(done));
}

void SummarizerProxy::cancel(std::string request_id, engine::AnalysisCompletion<void> done) {
  // `done` answers the cancel request itself; the completion of the summary being cancelled stays
  // with that call's own handler.
  call_with_text(summarizer_table(), &ForeignSummarizerVTable::cancel, kSummarizerInterface,
                 "cancel", handle_, request_id, std::move(done), &void_handler);
}

}  // namespace pellix::ffi
