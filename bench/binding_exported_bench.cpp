// The binding as the application links it (the engine's shared library, every call through its
// exported names) beside the plain C++ it stands in for. One run measures them side by side; run
// it pinned to one core (taskset -c N) with --benchmark_repetitions=5 or more and compare medians.
//   BM_PlainCopy              a plain function taking 1 KiB and returning a copy of it
//   BM_ExportedNoOp           a no-op call through the library's exports with 1 KiB in and out:
//                             the UI side lends 1 KiB (engine_buffer_from_bytes), hands the
//                             buffer to a call that takes it and gives it back as its result
//                             (engine_buffer_reserve of nothing more) and frees the result
//                             (aim: within 3x of BM_PlainCopy)
//   BM_DirectMethod           the engine's own `recording(id)` called in C++ in the same process,
//                             returning a copy of the recording's snapshot (a 1 KiB title): what
//                             the exported method stands in for
//   BM_ExportedMethod         the same method dispatched through the exports on a live engine,
//                             as the UI side calls it: the handle cloned for the call, the id
//                             lent as a view the engine reads in place, the method (handle looked
//                             up, the snapshot encoded into the result buffer), the result freed
//                             (aim: within 3x of BM_DirectMethod)
//   BM_BindingMethod          the same through the C++ wrapper the application calls
//                             (EngineHandle::recording): BM_ExportedMethod plus the result read
//                             back into the wrapper's record
//   BM_TranscriptToRecords    a 10,000-segment transcript page from the engine's value to the
//                             engine client's typed records: lowered on the engine side, read on
//                             the UI side, converted (aim: within 1.5x of BM_TranscriptJson)
//   BM_TranscriptJson         the same transcript as JSON text, parsed by nlohmann alone
//   BM_SummaryToRecords       an analysis snapshot carrying a 100 KB Markdown summary, the same
//                             road (aim: within 1.5x of BM_SummaryJson)
//   BM_SummaryJson            the same snapshot as JSON text, parsed by nlohmann alone

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bindings/engine_handle.h"
#include "bridge/analysis_records.h"
#include "bridge/codec_adapters.h"
#include "engine/engine.h"
#include "platform/media/engine_codec_test_support.h"
#include "platform/media/native_codecs.h"
#include "pellix/wire/records.h"
#include "pellix/wire/wire.h"
#include "pellix_ffi.h"

namespace {

namespace wire = pellix::wire;

const std::vector<std::uint8_t>& exported_kilobyte() {
  static const std::vector<std::uint8_t> bytes(1024, 0x5A);
  return bytes;
}

[[gnu::noinline]] std::vector<std::uint8_t> exported_plain_copy(const std::uint8_t* data,
                                                                std::size_t n) {
  return std::vector<std::uint8_t>(data, data + n);
}

void calls_per_second(benchmark::State& state) {
  state.counters["calls_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PlainCopy(benchmark::State& state) {
  const auto& in = exported_kilobyte();
  for (auto _ : state) {
    auto out = exported_plain_copy(in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
  }
  calls_per_second(state);
}
BENCHMARK(BM_PlainCopy);

void BM_ExportedNoOp(benchmark::State& state) {
  const auto& in = exported_kilobyte();
  for (auto _ : state) {
    EngineCallStatus status{};
    EngineBuffer argument = engine_buffer_from_bytes(
        EngineBytes{static_cast<std::int32_t>(in.size()), in.data()}, &status);
    EngineBuffer result = engine_buffer_reserve(argument, 0, &status);
    benchmark::DoNotOptimize(result.data);
    engine_buffer_free(result, &status);
    if (status.code != 0) {
      state.SkipWithError("an exported call failed");
      break;
    }
  }
  calls_per_second(state);
}
BENCHMARK(BM_ExportedNoOp);

struct NoCodec {
  static void free_handle(std::uint64_t) {}
  static std::uint64_t clone_handle(std::uint64_t h) { return h; }
  static const ForeignAudioCodecVTable* table() {
    static const ForeignAudioCodecVTable t{&free_handle, &clone_handle, nullptr, nullptr, nullptr,
                                           nullptr,      nullptr,       nullptr, nullptr};
    return &t;
  }
};

EngineBuffer lent(const std::uint8_t* data, std::size_t n, EngineCallStatus* status) {
  return engine_buffer_from_bytes(EngineBytes{static_cast<std::int32_t>(n), data}, status);
}
template <class T>
EngineBuffer lent_value(const T& value, EngineCallStatus* status) {
  const auto bytes = wire::write_value(value);
  return lent(bytes.data(), bytes.size(), status);
}

// The title of the recording every method benchmark reads back.
const std::string& kilobyte_title() {
  static const std::string title(1024, 'T');
  return title;
}

std::filesystem::path fresh_bench_dir(const char* name) {
  const auto dir = std::filesystem::temp_directory_path() / name;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return dir;
}

void BM_DirectMethod(benchmark::State& state) {
  const auto dir = fresh_bench_dir("pellix-direct-bench");
  pellix::engine::EngineConfig config;
  config.data_directory = dir;
  config.environment = pellix::records::AppEnvironment::dev;
  auto engine = pellix::engine::Engine::open(
      std::move(config), pellix::platform::media::testing::engine_audio_codec());
  if (!engine) {
    state.SkipWithError("the engine did not open");
    return;
  }
  auto created = engine->create_recording(kilobyte_title());
  if (!created) {
    state.SkipWithError("the recording was not made");
    return;
  }
  const std::string id = created->id;
  for (auto _ : state) {
    auto copy = engine->recording(id);
    benchmark::DoNotOptimize(copy);
    if (!copy) {
      state.SkipWithError("the recording was not found");
      break;
    }
  }
  calls_per_second(state);
  engine->shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_DirectMethod);

void BM_ExportedMethod(benchmark::State& state) {
  const auto dir = fresh_bench_dir("pellix-exported-bench");
  std::error_code ignored;
  register_callback_vtable_foreignaudiocodec(NoCodec::table());
  EngineCallStatus status{};
  const std::optional<wire::CallbackHandle> none;
  const std::uint64_t engine = engine_fn_constructor_enginehandle_new(
      lent_value(wire::FfiEngineConfig{dir.string(), wire::FfiAppEnvironment::Dev}, &status), 1,
      lent_value(none, &status), lent_value(none, &status), &status);
  if (status.code != 0) {
    state.SkipWithError("the engine did not open");
    return;
  }
  const std::string& title = kilobyte_title();
  EngineBuffer created = engine_fn_method_enginehandle_create_recording(
      engine_fn_clone_enginehandle(engine, &status),
      lent(reinterpret_cast<const std::uint8_t*>(title.data()), title.size(), &status), &status);
  auto snapshot = wire::read_value<wire::FfiRecordingSnapshot>(created.data, created.len,
                                                               wire::Side::kUi, nullptr);
  engine_buffer_free(created, &status);
  if (status.code != 0 || !snapshot) {
    state.SkipWithError("the recording was not made");
    return;
  }
  const std::string id = snapshot->id;
  std::size_t result_bytes = 0;
  for (auto _ : state) {
    const std::uint64_t self = engine_fn_clone_enginehandle(engine, &status);
    const EngineBytes argument{static_cast<std::int32_t>(id.size()),
                               reinterpret_cast<const std::uint8_t*>(id.data())};
    EngineBuffer result = engine_fn_method_enginehandle_recording(self, argument, &status);
    benchmark::DoNotOptimize(result.data);
    result_bytes = result.len;
    engine_buffer_free(result, &status);
    if (status.code != 0) {
      state.SkipWithError("an exported call failed");
      break;
    }
  }
  calls_per_second(state);
  state.counters["result_bytes"] = static_cast<double>(result_bytes);
  engine_fn_free_enginehandle(engine, &status);
  // The engine's last files may still be closing: what is left goes at the next run.
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_ExportedMethod);

void BM_BindingMethod(benchmark::State& state) {
  const auto dir = fresh_bench_dir("pellix-binding-method-bench");
  auto engine = pellix::bindings::EngineHandle::create(
      wire::FfiEngineConfig{dir.string(), wire::FfiAppEnvironment::Dev},
      std::make_shared<pellix::bridge::CodecAdapter>(
          pellix::platform::media::make_native_audio_codec()));
  if (!engine) {
    state.SkipWithError("the engine did not open");
    return;
  }
  auto created = (*engine)->create_recording(kilobyte_title());
  if (!created) {
    state.SkipWithError("the recording was not made");
    return;
  }
  const std::string id = created->id;
  for (auto _ : state) {
    auto copy = (*engine)->recording(id);
    benchmark::DoNotOptimize(copy);
    if (!copy) {
      state.SkipWithError("the recording was not found");
      break;
    }
  }
  calls_per_second(state);
  std::promise<void> down;
  (*engine)->shutdown([&](auto) { down.set_value(); });
  down.get_future().wait();
  engine->reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}
BENCHMARK(BM_BindingMethod);

// A 3-hour transcript: 10,000 final segments of a sentence each.
const wire::FfiTranscriptPage& long_transcript() {
  static const wire::FfiTranscriptPage page = [] {
    wire::FfiTranscriptPage p;
    p.run_id = "run:bench";
    p.total = 10'000;
    p.segments.reserve(10'000);
    for (std::uint64_t i = 0; i < 10'000; ++i) {
      p.segments.push_back(wire::FfiTranscriptSegment{
          "seg:" + std::to_string(i),
          i % 2 == 0 ? wire::FfiAudioSource::Microphone : wire::FfiAudioSource::SystemAudio,
          i * 51'840, (i + 1) * 51'840,
          "Segment " + std::to_string(i) + " of the meeting, where the next steps were agreed.",
          true});
    }
    return p;
  }();
  return page;
}

nlohmann::json transcript_json(const wire::FfiTranscriptPage& page) {
  nlohmann::json segments = nlohmann::json::array();
  for (const auto& s : page.segments) {
    segments.push_back(
        {{"id", s.id},
         {"source", s.source == wire::FfiAudioSource::Microphone ? "microphone" : "system_audio"},
         {"start_frame", s.start_frame},
         {"end_frame", s.end_frame},
         {"text", s.text},
         {"is_final", s.is_final}});
  }
  return {{"run_id", page.run_id},
          {"segments", std::move(segments)},
          {"drafts", nlohmann::json::array()},
          {"offset", page.offset},
          {"total", page.total}};
}

// A recording's snapshot whose summary is 100 KB of Markdown.
const wire::FfiAnalysisSnapshot& large_summary() {
  static const wire::FfiAnalysisSnapshot snapshot = [] {
    wire::FfiAnalysisSnapshot s;
    s.executions = "[]";
    s.progress = "{}";
    s.recording_id = "rec:bench";
    wire::FfiSummaryResult summary;
    summary.id = "sum:bench";
    summary.job_id = "job:bench";
    summary.recording_id = s.recording_id;
    summary.transcript_id = "tr:bench";
    summary.provenance = "{}";
    summary.template_id = "standard";
    summary.template_name = "Standard";
    summary.template_version = 1;
    summary.inference.provider = "opencode-go";
    while (summary.markdown.size() < 100 * 1024) {
      summary.markdown +=
          "## Decisions\n\n- The release moves to Friday; the team tests it first.\n";
    }
    summary.created_at_ms = 1'700'000'000'000;
    summary.provider = "opencode-go";
    s.summary = std::move(summary);
    return s;
  }();
  return snapshot;
}

nlohmann::json summary_json(const wire::FfiAnalysisSnapshot& snapshot) {
  const auto& s = *snapshot.summary;
  return {{"executions", nlohmann::json::array()},
          {"progress", nlohmann::json::object()},
          {"recording_id", snapshot.recording_id},
          {"summary",
           {{"id", s.id},
            {"job_id", s.job_id},
            {"recording_id", s.recording_id},
            {"transcript_id", *s.transcript_id},
            {"provenance", nlohmann::json::object()},
            {"language", "japanese"},
            {"template_id", s.template_id},
            {"template_name", s.template_name},
            {"template_version", s.template_version},
            {"inference", {{"provider", s.inference.provider}, {"speed", "standard"}}},
            {"usage", nlohmann::json::object()},
            {"markdown", s.markdown},
            {"created_at_ms", s.created_at_ms},
            {"provider", s.provider}}},
          {"summary_stale", snapshot.summary_stale}};
}

// The engine lowers the value, the UI side reads it back and the engine client converts it.
template <class Record>
void through_binding(benchmark::State& state, const Record& value, std::size_t expected) {
  for (auto _ : state) {
    const auto bytes = wire::write_value(value);
    auto read = wire::read_value<Record>(bytes.data(), bytes.size(), wire::Side::kUi, nullptr);
    if (!read) {
      state.SkipWithError("the value did not read back");
      break;
    }
    auto typed = pellix::bridge::from_binding(*read);
    benchmark::DoNotOptimize(typed);
  }
  state.counters["items"] = static_cast<double>(expected);
}

void parsed_json(benchmark::State& state, const nlohmann::json& value) {
  const std::string text = value.dump();
  for (auto _ : state) {
    auto parsed = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_TranscriptToRecords(benchmark::State& state) {
  through_binding(state, long_transcript(), long_transcript().segments.size());
}
BENCHMARK(BM_TranscriptToRecords)->Unit(benchmark::kMillisecond);

void BM_TranscriptJson(benchmark::State& state) {
  parsed_json(state, transcript_json(long_transcript()));
}
BENCHMARK(BM_TranscriptJson)->Unit(benchmark::kMillisecond);

void BM_SummaryToRecords(benchmark::State& state) {
  through_binding(state, large_summary(), large_summary().summary->markdown.size());
}
BENCHMARK(BM_SummaryToRecords)->Unit(benchmark::kMicrosecond);

void BM_SummaryJson(benchmark::State& state) { parsed_json(state, summary_json(large_summary())); }
BENCHMARK(BM_SummaryJson)->Unit(benchmark::kMicrosecond);

}  // namespace
