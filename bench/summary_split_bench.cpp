// Splitting a three-hour recording's transcript for its summary: the pages are fed to a summary
// run, which cuts them into chunks along sentence ends, hands out the map passes, reduces the
// notes and settles the final pass. The model answers at once, so the time is the core's own.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/analysis/transcript_page.h"
#include "core/domain/frame_rate.h"
#include "core/summary/summary_flow.h"
#include "core/summary/summary_policy.h"
#include "core/text/split.h"

namespace {

using pellix::analysis::TranscriptPage;
using pellix::analysis::TranscriptSegment;
using pellix::summary::SummaryFlow;

// One builder makes 5400 segments (10800 seconds, two seconds each), and two benchmarks time
// different work on them. The first drives a SummaryFlow step by step: it asks for the next step,
// answers with the call that fits its kind, and asks again until the completed step or an error.
// The second joins the segments into one text and times only the splitter on it. Both build their
// segments before the timed loop.
constexpr std::uint64_t kThreeHours = 3 * 60 * 60;
// One segment every two seconds, alternating microphone and system audio.
constexpr std::uint64_t kSegmentSeconds = 2;

std::vector<TranscriptSegment> three_hour_transcript() {
  static const char* const kPhrases[] = {
      "今日の議題は来期の予算についてです。",
      "We need the numbers by Friday, otherwise the review slips again.",
      "はい、承知しました。資料は明日までに共有します！",
      "Could you repeat the last point? The audio cut out for a second.",
      "次に、採用計画の進捗を確認しましょう？",
  };
  std::vector<TranscriptSegment> segments;
  for (std::uint64_t s = 0; s < kThreeHours; s += kSegmentSeconds) {
    const auto index = segments.size();
    // The size before the push is the index, so ids count from seg-0. Index 7 gives s = 14, system
    // audio and the third phrase, with frames from 14 to 16 times the rate; the next segment
    // starts where this one ends.
    segments.push_back({"seg-" + std::to_string(index),
                        index % 2 == 0 ? pellix::records::AudioSource::Microphone
                                       : pellix::records::AudioSource::SystemAudio,
                        s * std::uint64_t{pellix::domain::kFrameRate},
                        (s + kSegmentSeconds) * std::uint64_t{pellix::domain::kFrameRate},
                        kPhrases[index % std::size(kPhrases)], true});
  }
  return segments;
}

void SummaryFlowOverThreeHourTranscript(benchmark::State& state) {
  const auto segments = three_hour_transcript();
  const auto policy = pellix::summary::make_snapshot(
      pellix::records::RecognitionLanguage::Japanese, "Summarize the meeting.", 24000,
      pellix::records::SummaryInputStyle::audio, pellix::records::RuntimeBindingId::codex);
  const pellix::records::TranscriptVersion version{
      "t", "run",           "rec",  pellix::records::RecognitionLanguage::Japanese,
      0,   segments.size(), "apple"};
  std::uint64_t prompts = 0;
  for (auto _ : state) {
    // A run takes its flow through to the completed step, so each iteration needs a new one.
    auto flow = SummaryFlow::audio(policy, version);
    if (!flow) state.SkipWithError("flow refused the transcript");
    while (true) {
      auto step = flow->next_step();
      if (!step) {
        state.SkipWithError(step.error().text().c_str());
        break;
      }
      if (std::holds_alternative<pellix::summary::CheckpointStep>(*step)) {
        (void)flow->input_saved();
      } else if (const auto* read = std::get_if<pellix::summary::ReadTranscriptStep>(&*step)) {
        TranscriptPage page{"run", {}, {}, read->offset, segments.size()};
        // The end is capped at the segment count, so an offset of 5300 with a limit of 200 stops
        // at 5400. Copying the page's segments counts towards the measured time.
        const auto end = std::min<std::uint64_t>(segments.size(), read->offset + read->limit);
        page.segments.assign(segments.begin() + read->offset, segments.begin() + end);
        (void)flow->accept_page(std::move(page));
      } else if (const auto* prompt = std::get_if<pellix::summary::SummaryPrompt>(&*step)) {
        ++prompts;
        (void)flow->accept_text(prompt->sequence, "要点: 予算と採用計画。");
      } else {
        // Only the completed step is expected here; std::get throws on any other kind.
        benchmark::DoNotOptimize(std::get<pellix::summary::CompletedStep>(*step).summary);
        break;
      }
    }
  }
  state.counters["segments"] = static_cast<double>(segments.size());
  // The prompts add up over all iterations, and kAvgIterations divides them back to one run's
  // number.
  state.counters["prompts_per_run"] =
      benchmark::Counter(static_cast<double>(prompts), benchmark::Counter::kAvgIterations);
}
BENCHMARK(SummaryFlowOverThreeHourTranscript)->Unit(benchmark::kMillisecond);

void SplitThreeHourTranscriptText(benchmark::State& state) {
  std::string text;
  for (const auto& segment : three_hour_transcript()) {
    text += '[';
    text += std::to_string(segment.start_frame / std::uint64_t{pellix::domain::kFrameRate});
    text += "s / Microphone] ";
    text += segment.text;
    text += '\n';
  }
  for (auto _ : state) {
    auto chunks = pellix::text::split(text, 24000);
    benchmark::DoNotOptimize(chunks);
  }
  // Throughput counts UTF-8 bytes, not characters; a Japanese character here takes three.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(SplitThreeHourTranscriptText)->Unit(benchmark::kMillisecond);

}  // namespace
