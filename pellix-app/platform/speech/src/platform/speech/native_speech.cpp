/*
 * Supplies the two on-device adapters: a transcriber that does the recognition, and a summarizer
 * that holds no state and completes each request inside the call itself, on the caller's thread.
 */
#include "platform/speech/native_speech.h"

#include <string>

#include "platform/speech/on_device_status.h"
#include "platform/speech/pocketsphinx_transcriber.h"

namespace pellix::platform::speech {
namespace {

using bridge::AnalysisDone;
using bridge::AnalysisFailure;

class UnavailableSummarizer final : public bridge::Summarizer {
 public:
  void generate(bridge::SummaryRequest, AnalysisDone<std::string> done) override { refuse(done); }
  // The progress sink is dropped without a report, since nothing is generated.
  void generate_with_progress(bridge::SummaryRequest,
                              std::shared_ptr<bridge::GenerationProgressSink>,
                              AnalysisDone<std::string> done) override {
    refuse(done);
  }
  // Nothing ever runs, so every request is already gone.
  void cancel(std::string, AnalysisDone<void> done) override { done({}); }

 private:
  // Both generate forms end here and so fail alike, with the same reason code that
  // on_device_capabilities gives for summaries.
  static void refuse(AnalysisDone<std::string>& done) {
    done(std::unexpected(AnalysisFailure::unavailable(std::string(kSummaryModelReason))));
  }
};

}  // namespace

std::shared_ptr<bridge::Transcriber> make_native_transcriber() {
  return std::make_shared<PocketSphinxTranscriber>();
}

std::shared_ptr<bridge::Summarizer> make_native_summarizer() {
  return std::make_shared<UnavailableSummarizer>();
}

}  // namespace pellix::platform::speech
