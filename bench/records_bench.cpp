// Reading and writing stored bodies: our typed readers against an untyped parse of the same text
// and, where simdjson is there, against its DOM parse plus taking the same fields out of the tree.
// The last benchmark prints our time over simdjson's for both bodies.

#include <algorithm>
#include <ctime>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#if defined(PELLIX_HAVE_SIMDJSON)
#include <simdjson.h>
#endif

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

#if defined(PELLIX_HAVE_SIMDJSON)
// Takes a record's fields out of a simdjson tree, led by the same field declarations as our
// reader, so both fill the same structs. No messages: any mismatch is just a failure.
namespace dom_extract {

using simdjson::dom::element;

template <class C>
bool take(element e, typename C::value_type& out);

inline bool take_codec(const StringCodec*, element e, std::string& out) {
  std::string_view v;
  if (e.get_string().get(v)) return false;
  out.assign(v);
  return true;
}
inline bool take_codec(const BoolCodec*, element e, bool& out) { return !e.get_bool().get(out); }
template <class U, const char* W>
bool take_codec(const UnsignedCodec<U, W>*, element e, U& out) {
  std::uint64_t v = 0;
  if (e.get_uint64().get(v) || v > std::numeric_limits<U>::max()) return false;
  out = static_cast<U>(v);
  return true;
}
template <class I, const char* W>
bool take_codec(const SignedCodec<I, W>*, element e, I& out) {
  std::int64_t v = 0;
  if (e.get_int64().get(v)) return false;
  out = static_cast<I>(v);
  return true;
}
inline bool take_codec(const F64*, element e, double& out) { return !e.get_double().get(out); }
template <RecordEnum E>
bool take_codec(const EnumCodec<E>*, element e, E& out) {
  std::string_view v;
  return !e.get_string().get(v) && try_from_name(v, out);
}
template <class C>
bool take_codec(const ListOf<C>*, element e, typename ListOf<C>::value_type& out) {
  simdjson::dom::array a;
  if (e.get_array().get(a)) return false;
  out.clear();
  for (element item : a) {
    typename C::value_type v{};
    if (!take<C>(item, v)) return false;
    out.push_back(std::move(v));
  }
  return true;
}
template <class C>
bool take_codec(const OptionalOf<C>*, element e, typename OptionalOf<C>::value_type& out) {
  if (e.is_null()) {
    out.reset();
    return true;
  }
  typename C::value_type v{};
  if (!take<C>(e, v)) return false;
  out = std::move(v);
  return true;
}
template <Record T>
bool take_codec(const RecordCodec<T>*, element e, T& out) {
  simdjson::dom::object o;
  if (e.get_object().get(o)) return false;
  constexpr auto& fields = RecordTraits<T>::fields;
  constexpr std::size_t count = std::decay_t<decltype(fields)>::size;
  bool ok = true;
  for (auto [key, value] : o) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((key == field_at<I>(fields).key
                  ? (ok = ok && take<typename std::decay_t<decltype(field_at<I>(fields))>::codec>(
                                    value, out.*(field_at<I>(fields).member)),
                     true)
                  : false) ||
             ...);
    }(std::make_index_sequence<count>{});
  }
  return ok;
}

template <class C>
bool take(element e, typename C::value_type& out) {
  return take_codec(static_cast<const C*>(nullptr), e, out);
}

}  // namespace dom_extract

template <class T>
void simdjson_dom_typed(benchmark::State& state, const std::vector<std::string>& texts) {
  std::vector<simdjson::padded_string> padded;
  padded.reserve(texts.size());
  std::size_t bytes = 0;
  for (const auto& t : texts) {
    padded.emplace_back(t);
    bytes += t.size();
  }
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const auto& text : padded) {
      simdjson::dom::element root;
      T record{};
      if (parser.parse(text).get(root) || !dom_extract::take<Codec<T>>(root, record)) {
        state.SkipWithError("simdjson read failed");
      }
      benchmark::DoNotOptimize(record);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Best of a few whole passes over the bodies, in seconds of this thread's CPU time: the machine
// may be shared, and time spent waiting for a core is nobody's parsing.
template <class F>
double best_pass_seconds(F&& pass) {
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    const double start = thread_cpu_seconds();
    pass();
    best = std::min(best, thread_cpu_seconds() - start);
  }
  return best;
}

// Times our reader and simdjson DOM + extraction over the same 100,000 bodies in alternation and
// reports both and their ratio as counters, so every run prints where we stand.
template <class T>
void typed_vs_simdjson(benchmark::State& state, const std::vector<std::string>& texts) {
  std::vector<simdjson::padded_string> padded(texts.begin(), texts.end());
  simdjson::dom::parser parser;
  // Both sides must fill the same record, or the comparison means nothing.
  T first{};
  simdjson::dom::element first_root;
  if (parser.parse(padded.front()).get(first_root) ||
      !dom_extract::take<Codec<T>>(first_root, first) || read_json<T>(texts.front()) != first) {
    state.SkipWithError("simdjson extraction differs from our reader");
    return;
  }
  double ours = 0.0;
  double theirs = 0.0;
  for (auto _ : state) {
    ours = best_pass_seconds([&] {
      for (const auto& text : texts) {
        auto record = read_json<T>(text);
        benchmark::DoNotOptimize(record);
      }
    });
    theirs = best_pass_seconds([&] {
      for (const auto& text : padded) {
        simdjson::dom::element root;
        T record{};
        if (!parser.parse(text).get(root)) dom_extract::take<Codec<T>>(root, record);
        benchmark::DoNotOptimize(record);
      }
    });
  }
  state.counters["ours_s"] = ours;
  state.counters["simdjson_s"] = theirs;
  state.counters["ratio"] = ours / theirs;
}

void BM_SimdjsonDomRecordingSnapshot(benchmark::State& s) {
  simdjson_dom_typed<RecordingSnapshot>(s, recording_bodies());
}
void BM_SimdjsonDomCaptureItem(benchmark::State& s) {
  simdjson_dom_typed<CaptureItem>(s, capture_bodies());
}
void BM_RatioToSimdjsonRecordingSnapshot(benchmark::State& s) {
  typed_vs_simdjson<RecordingSnapshot>(s, recording_bodies());
}
void BM_RatioToSimdjsonCaptureItem(benchmark::State& s) {
  typed_vs_simdjson<CaptureItem>(s, capture_bodies());
}
BENCHMARK(BM_SimdjsonDomRecordingSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimdjsonDomCaptureItem)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RatioToSimdjsonRecordingSnapshot)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RatioToSimdjsonCaptureItem)->Unit(benchmark::kMillisecond)->Iterations(1);
#endif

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
