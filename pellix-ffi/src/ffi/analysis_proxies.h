#pragma once

// The engine's proxies of the UI side's transcriber and summarizer. A proxy holds one UI handle,
// calls the interface's registered table and releases the handle through slot 0 when the engine
// drops its last reference; an unregistered table fails the call as the interface's own failure,
// never a crash. Requests and answers cross as binding records; the conversions to and from the
// engine's own records live here too, for the exports that call these interfaces by handle.

#include <cstdint>
#include <memory>
#include <string>

#include "ffi/callback_calls.h"
#include "ffi/text_callbacks.h"
#include "ffi/visual_proxies.h"
#include "inference/foreign_summarizer.h"
#include "inference/foreign_transcriber.h"
#include "pellix/wire/records.h"
#include "pellix_ffi.h"

namespace pellix::ffi {

CallbackTableSlot<ForeignTranscriberVTable>& transcriber_table();
CallbackTableSlot<ForeignSummarizerVTable>& summarizer_table();

wire::FfiTranscriptionRequest to_wire(engine::TranscriptionRequest request);
wire::FfiRecognitionAudio to_wire(engine::RecognitionAudio audio);
wire::FfiRecognitionUpdate to_wire(engine::RecognitionUpdate update);
wire::FfiSummaryRequest to_wire(engine::SummaryRequest request);
engine::TranscriptionRequest from_wire(wire::FfiTranscriptionRequest request);
engine::RecognitionAudio from_wire(wire::FfiRecognitionAudio audio);
engine::RecognitionUpdate from_wire(wire::FfiRecognitionUpdate update);
engine::SummaryRequest from_wire(wire::FfiSummaryRequest request);

class TranscriberProxy final : public engine::ForeignTranscriber {
 public:
  explicit TranscriberProxy(std::uint64_t handle) : handle_(handle) {}
  ~TranscriberProxy() override;
  TranscriberProxy(const TranscriberProxy&) = delete;
  TranscriberProxy& operator=(const TranscriberProxy&) = delete;

  void start(engine::TranscriptionRequest request, engine::AnalysisCompletion<void> done) override;
  void append(engine::RecognitionAudio audio, engine::AnalysisCompletion<void> done) override;
  void poll(std::string request_id,
            engine::AnalysisCompletion<engine::RecognitionUpdate> done) override;
  void finish_input(std::string request_id, engine::AnalysisCompletion<void> done) override;
  void cancel(std::string request_id, engine::AnalysisCompletion<void> done) override;

 private:
  const std::uint64_t handle_;
};

class SummarizerProxy final : public engine::ForeignSummarizer {
 public:
  explicit SummarizerProxy(std::uint64_t handle) : handle_(handle) {}
  ~SummarizerProxy() override;
  SummarizerProxy(const SummarizerProxy&) = delete;
  SummarizerProxy& operator=(const SummarizerProxy&) = delete;

  // The UI side gets a handle of its own on `progress`; the proxy keeps its reference until the
  // answer has come.
  void generate_with_progress(engine::SummaryRequest request,
                              std::shared_ptr<GenerationProgressObject> progress, TextAnswer done);

  void summarize(engine::SummaryRequest request,
                 engine::AnalysisCompletion<std::string> done) override;
  void summarize_with_progress(engine::SummaryRequest request,
                               std::shared_ptr<progress::GenerationProgressSink> progress,
                               engine::AnalysisCompletion<std::string> done) override;
  void cancel(std::string request_id, engine::AnalysisCompletion<void> done) override;

 private:
  const std::uint64_t handle_;
};

}  // namespace pellix::ffi
