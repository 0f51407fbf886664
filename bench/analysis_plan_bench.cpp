// Planning the analysis of a 3-hour recording whose transcript is stored: 2,160 segments (one
// every 5 s) of about 60 characters, in an engine opened on a real library.
//
// BM_PlanTranscriptSummary: planning a summary of the stored transcript (source, targets, reuse,
// the core planner, template and summary policy), as submission does before it stores a plan.
// BM_PreviewAudioAnalysis: the preview of the recording's transcript and summary, whose plan
// reuses the stored transcript.
// BM_CorePlannerOnly: the core planner alone on the same request and targets, the yardstick of
// the engine's share; the core translation plan benchmark (translation_plan_bench) is the other.
// Aim: each planning call well under 5 ms.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "core/inference/inference_selection.h"
#include "core/models/executor_binding.h"
#include "core/planning/plan_builder.h"
#include "database/scratch_directory.h"
#include "engine/engine.h"
#include "engine/engine_test_support.h"
#include "planning/plan_request.h"
#include "records/codec.h"
#include "storage/analysis_store.h"
#include "storage/analysis_sources.h"

namespace {

using namespace pellix;
using records::AIKind;
using records::AnalysisJobState;
using records::ArtifactContract;
using records::AudioSource;

// Builds one library holding a long recording with a published transcript, then times planning
// over it at three depths: the planning service, the engine's preview and the core planner alone.
// library() fills it at the first call and the benchmarks share it, each making its request before
// its loop so that only planning is timed. If filling failed, they get null and skip. The length
// follows from the segment count: 2,160 segments of 5 s are 10,800 s, or three hours.
constexpr int kSegments = 2'160;
// 240,000 frames, at 48,000 a second. Recording length and segment bounds both derive from it, so
// they stay in step.
constexpr std::uint64_t kFramesPer5s = 5 * 48'000;

// fill() must have succeeded before the other members are used: it sets `engine` and stores the
// recording that request() names. The folder is declared first so that it would outlive the
// engine.
struct Library {
  database::ScratchDirectory dir;
  std::optional<engine::Engine> engine;
  std::string recording = "00000000-0000-4000-8000-000000000001";

  // Goes through the stages of a real transcription in order: recording, run, segments, finished
  // source, published transcript. It stops with false at the first step that fails.
  bool fill() {
    auto opened = engine::testing::open_engine(dir.path() / "library");
    if (!opened) return false;
    engine.emplace(std::move(*opened));
    auto& storage = *engine->state()->storage();
    records::RecordingSnapshot snapshot;
    snapshot.id = recording;
    snapshot.title = "Three hours";
    snapshot.state = records::RecordingState::Ready;
    snapshot.used_sources = {AudioSource::Microphone};
    // 2,160 times 240,000 is 518,400,000 frames, which is exactly where the last segment ends.
    snapshot.duration_frames = kSegments * kFramesPer5s;
    snapshot.revision = 1;
    auto inserted = storage.with_connection([&](database::Connection& conn) {
      // The revision is written twice, as the literal 1 in the column and inside the snapshot's
      // JSON, so change both together.
      return storage::stored(conn.execute(
          "INSERT INTO recordings(id,snapshot,revision,deleted) VALUES(?1,?2,1,0)",
          {recording, records::write_json(snapshot)}));
    });
    if (!inserted) return false;
    records::TranscriptionRun run;
    run.id = "run-1";
    run.recording_id = recording;
    run.language = records::RecognitionLanguage::English;
    run.timing = records::TranscriptionTiming::AfterSave;
    run.state = AnalysisJobState::Running;
    // "run-1-mic" ties the pieces together: the segments and the finishing step below pass the
    // same id along with the same source.
    run.sources = {{AudioSource::Microphone, AnalysisJobState::Running, "run-1-mic", 0, false, {}}};
    if (!analysis::store::insert_run(storage, run)) return false;
    for (int i = 0; i < kSegments; ++i) {
      const std::uint64_t start = static_cast<std::uint64_t>(i) * kFramesPer5s;
      // The end frame is inclusive, hence the minus one: segment 1 covers 240,000 to 479,999 and
      // segment 2 starts at 480,000, without gap or overlap. The texts come to 55 to 58
      // characters, depending on the digits of the index.
      analysis::RecognitionEvent event{static_cast<std::uint64_t>(i), start, start + kFramesPer5s - 1,
                                       "Segment " + std::to_string(i) +
                                           " of the meeting covers revenue and next steps.",
                                       true};
      if (!analysis::store::save_segment(storage, "run-1", "run-1-mic", AudioSource::Microphone, event)) {
        return false;
      }
    }
    // Comes after the last segment is saved and before the transcript is published, so that what
    // gets published is a completed source.
    if (!analysis::store::update_transcription_run(
            storage, "run-1",
            analysis::store::finish_source(AudioSource::Microphone, "run-1-mic", {}, false,
                                           AnalysisJobState::Succeeded))) {
      return false;
    }
    auto published = analysis::store::publish_transcript(storage, "run-1");
    // Publishing can fail with an error or answer false; both count as a failed fill.
    return published && *published;
  }

  // Asks for a summary, preceded by a transcript if `with_transcript` is set. The planning
  // benchmarks ask for one output from the stored transcript, the preview for two from the audio.
  records::AnalysisRequest request(ArtifactContract source, bool with_transcript) const {
    records::AnalysisRequest made;
    made.owner_id = recording;
    made.source = source;
    if (with_transcript) {
      made.outputs.push_back({ArtifactContract::transcript, inference::default_for(AIKind::transcription)});
    }
    made.outputs.push_back({ArtifactContract::summary, inference::default_for(AIKind::summary)});
    made.language = records::RecognitionLanguage::English;
    made.template_id = "general";
    return made;
  }
};

// Made once and kept for the program's life: its engine shuts down with the process.
Library* library() {
  // The outcome is kept even when it is null, so a failed fill is not tried again by the next
  // benchmark.
  static Library* made = [] {
    auto* library = new Library;
    return library->fill() ? library : nullptr;
  }();
  return made;
}

void BM_PlanTranscriptSummary(benchmark::State& state) {
  auto* made = library();
  if (made == nullptr) {
    state.SkipWithError("the library could not be filled");
    return;
  }
  auto& lib = *made;
  const auto request = lib.request(ArtifactContract::transcript, false);
  for (auto _ : state) {
    // Nothing from one plan is carried into the next, so each iteration does the whole planning
    // again for the same request.
    auto plan = planning::service::plan_request(*lib.engine->state(), request, false);
    if (!plan) {
      state.SkipWithError(plan.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(plan->jobs.size());
  }
}

void BM_PreviewAudioAnalysis(benchmark::State& state) {
  auto* made = library();
  if (made == nullptr) {
    state.SkipWithError("the library could not be filled");
    return;
  }
  auto& lib = *made;
  const auto request = lib.request(ArtifactContract::audio, true);
  for (auto _ : state) {
    auto preview = lib.engine->preview_analysis(request);
    if (!preview) {
      state.SkipWithError(preview.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(preview->outputs.size());
  }
}

void BM_CorePlannerOnly(benchmark::State& state) {
  auto* made = library();
  if (made == nullptr) {
    state.SkipWithError("the library could not be filled");
    return;
  }
  auto& lib = *made;
  const auto request = lib.request(ArtifactContract::transcript, false);
  // Resolved once, outside the loop, as are the targets. The time therefore leaves out the storage
  // reads, and the gap to BM_PlanTranscriptSummary shows what the engine adds.
  auto source = analysis::resolve_visual_sources(*lib.engine->state()->storage(), request);
  if (!source) {
    state.SkipWithError(source.error().text().c_str());
    return;
  }
  std::vector<records::ExecutorSpec> targets;
  // Executors for all three kinds are offered although the request asks only for a summary, so the
  // planner has to choose among them.
  for (const auto kind : {AIKind::recognition, AIKind::transcription, AIKind::summary}) {
    targets.push_back(*models::declared_executor(inference::default_for(kind), kind));
  }
  for (auto _ : state) {
    auto plan = planning::build_plan_with_policy(request, *source, {}, targets, "plan", false);
    benchmark::DoNotOptimize(plan);
  }
}

// Without UseRealTime the iteration count follows the calling thread's CPU time, so work done on
// other threads would show only in the wall time column.
BENCHMARK(BM_PlanTranscriptSummary)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreviewAudioAnalysis)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CorePlannerOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
