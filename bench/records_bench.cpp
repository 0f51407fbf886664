// Reading and writing stored bodies: our typed readers against an untyped parse of the same text.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/domain/frame_rate.h"
#include "records/capture_records.h"
#include "records/recording_records.h"

namespace {

using namespace pellix::records;

constexpr int kBodies = 100000;

RecordingSnapshot sample_recording(int i) {
  RecordingSnapshot r;
  r.id = "0b7c6f5e-3a1d-4c55-9f0e-" + std::to_string(100000000000 + i);
  r.title = "Weekly sync \xE9\x80\xB1\xE6\xAC\xA1 #" + std::to_string(i);
  r.started_at_ms = 1765600000000ULL + static_cast<std::uint64_t>(i);
  r.state = RecordingState::Ready;
  r.duration_frames = std::uint64_t{pellix::domain::kFrameRate} * 3600;
  r.sources = {{AudioSource::Microphone, true, true, 1, "builtin-mic", "Built-in Microphone"},
               {AudioSource::SystemAudio, true, true, 1, "monitor", "Monitor of Speakers"}};
  r.changes = {{pellix::domain::kFrameRate, r.sources[0]}};
  r.used_sources = {AudioSource::Microphone, AudioSource::SystemAudio};
  r.tracks = {{TrackKind::Microphone, "recordings/x/microphone.m4a", 172800000, 28000000},
              {TrackKind::SystemAudio, "recordings/x/system.m4a", 172800000, 28000000},
              {TrackKind::Mix, "recordings/x/mix.m4a", 172800000, 28000000}};
  r.revision = 7;
  return r;
}

CaptureItem sample_capture(int i) {
  CaptureItem c;
  c.id = "5e0c2b71-8d44-4c3f-a1b2-" + std::to_string(100000000000 + i);
  c.kind = CaptureKind::screen;
  c.title = "Screen capture " + std::to_string(i);
  c.created_at_ms = 1765600000000ULL + static_cast<std::uint64_t>(i);
  c.state = ScreenState::ready;
  c.video_path = "captures/" + c.id + "/video.mp4";
  c.duration_ns = 12000000000ULL;
  c.revision = 3;
  return c;
}

template <class T>
std::vector<std::string> bodies(T (*make)(int)) {
  std::vector<std::string> out;
  out.reserve(kBodies);
  for (int i = 0; i < kBodies; ++i) out.push_back(write_json(make(i)));
  return out;
}

const std::vector<std::string>& recording_bodies() {
  static const auto b = bodies(&sample_recording);
  return b;
}
const std::vector<std::string>& capture_bodies() {
  static const auto b = bodies(&sample_capture);
  return b;
}

template <class T>
void read_typed(benchmark::State& state, const std::vector<std::string>& texts) {
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  for (auto _ : state) {
    for (const auto& text : texts) {
      auto record = read_json<T>(text);
      if (!record) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(record);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}

void parse_untyped(benchmark::State& state, const std::vector<std::string>& texts) {
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  for (auto _ : state) {
    for (const auto& text : texts) {
      auto value = nlohmann::json::parse(text);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}

template <class T>
void write_typed(benchmark::State& state, T (*make)(int)) {
  std::vector<T> records;
  records.reserve(kBodies);
  for (int i = 0; i < kBodies; ++i) records.push_back(make(i));
  for (auto _ : state) {
    for (const auto& r : records) {
      auto text = write_json(r);
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * records.size()));
}

void BM_ReadRecordingSnapshot(benchmark::State& s) {
  read_typed<RecordingSnapshot>(s, recording_bodies());
}
void BM_NlohmannParseRecordingSnapshot(benchmark::State& s) { parse_untyped(s, recording_bodies()); }
void BM_WriteRecordingSnapshot(benchmark::State& s) { write_typed(s, &sample_recording); }
void BM_ReadCaptureItem(benchmark::State& s) { read_typed<CaptureItem>(s, capture_bodies()); }
void BM_NlohmannParseCaptureItem(benchmark::State& s) { parse_untyped(s, capture_bodies()); }
void BM_WriteCaptureItem(benchmark::State& s) { write_typed(s, &sample_capture); }

BENCHMARK(BM_ReadRecordingSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParseRecordingSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRecordingSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCaptureItem)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParseCaptureItem)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCaptureItem)->Unit(benchmark::kMillisecond);

}  // namespace
