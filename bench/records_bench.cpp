// Reading and writing stored bodies: our typed readers against an untyped parse of the same text
// and, where simdjson is there, against its DOM parse plus taking the same fields out of the tree
// and against a plain hand-written on-demand extraction into the same structs (the anchor). The
// ratio benchmarks print our time over the anchor's (and over the DOM's) for both bodies.

#include <algorithm>
#include <ctime>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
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

// Each benchmark iteration handles this many bodies, so a reported 100 ms comes to 1 µs a body.
// Raising it grows memory as well as time: the texts, their padded copies and, in the write
// benchmarks, the records are all held at once.
constexpr int kBodies = 100000;

// Every field follows from the index alone, so each run times the same texts. Fields not set here
// are written with the struct's own defaults.
RecordingSnapshot sample_recording(int i) {
  RecordingSnapshot r;
  // Adding the index to a twelve-digit number keeps the last group at twelve digits: index 0 ends
  // in 100000000000 and index 99,999 in 100000099999. All ids are thus 36 characters long. The
  // literal is too large for a 32-bit int, so the sum is made in a wider type.
  r.id = "0b7c6f5e-3a1d-4c55-9f0e-" + std::to_string(100000000000 + i);
  // The escaped bytes put multi-byte UTF-8 into every title, so the string paths are not timed on
  // pure ASCII. A hex escape takes in every hex digit after it, so the space behind the last one
  // also ends it.
  r.title = "Weekly sync \xE9\x80\xB1\xE6\xAC\xA1 #" + std::to_string(i);
  r.started_at_ms = 1765600000000ULL + static_cast<std::uint64_t>(i);
  r.state = RecordingState::Ready;
  // The braces widen the frame rate first, so the product is made in 64 bits whatever type the
  // constant has. It stands for one hour; the tracks below spell out 172800000 frames, which is
  // 48000 × 3600.
  r.duration_frames = std::uint64_t{pellix::domain::kFrameRate} * 3600;
  r.sources = {{AudioSource::Microphone, true, true, 1, "builtin-mic", "Built-in Microphone"},
               {AudioSource::SystemAudio, true, true, 1, "monitor", "Monitor of Speakers"}};
  // Copies the first source, so the sources must be filled before this line; indexing the empty
  // list would be undefined.
  r.changes = {{pellix::domain::kFrameRate, r.sources[0]}};
  r.used_sources = {AudioSource::Microphone, AudioSource::SystemAudio};
  r.tracks = {{TrackKind::Microphone, "recordings/x/microphone.m4a", 172800000, 28000000},
              {TrackKind::SystemAudio, "recordings/x/system.m4a", 172800000, 28000000},
              {TrackKind::Mix, "recordings/x/mix.m4a", 172800000, 28000000}};
  r.revision = 7;
  return r;
}

// Sets only a few fields. The target, the settings and most of the optional texts go out with the
// struct's defaults, so the capture benchmarks mostly time those.
CaptureItem sample_capture(int i) {
  CaptureItem c;
  c.id = "5e0c2b71-8d44-4c3f-a1b2-" + std::to_string(100000000000 + i);
  c.kind = CaptureKind::screen;
  c.title = "Screen capture " + std::to_string(i);
  c.created_at_ms = 1765600000000ULL + static_cast<std::uint64_t>(i);
  c.state = ScreenState::ready;
  // Built from the id, which therefore has to be set first.
  c.video_path = "captures/" + c.id + "/video.mp4";
  c.duration_ns = 12000000000ULL;
  c.revision = 3;
  return c;
}

// The record type is deduced from the function passed in, so callers name no template argument.
// The texts come from our own writer, which means the readers are timed on exactly the key order
// and spelling that it produces.
template <class T>
std::vector<std::string> bodies(T (*make)(int)) {
  std::vector<std::string> out;
  out.reserve(kBodies);
  for (int i = 0; i < kBodies; ++i) out.push_back(write_json(make(i)));
  return out;
}

// The texts are made on the first call and kept for the rest of the process. The benchmark library
// may call a benchmark function several times while it settles on an iteration count, and only the
// first call pays. Callers ask for the list before their timed loop starts, so making it is never
// part of a measurement.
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
  // An empty list would make every iteration a loop over nothing and report a meaningless time, so
  // it is turned into an error.
  if (texts.empty()) {
    state.SkipWithError("no bodies to read");
    return;
  }
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  for (auto _ : state) {
    for (const auto& text : texts) {
      auto record = read_json<T>(text);
      if (!record) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(record);
    }
  }
  // Counts the JSON text itself. The simdjson benchmarks also count the original texts and not
  // their padded copies, so bytes per second can be compared across all the readers.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}

// Builds a whole JSON tree for each text and frees it again inside the timed loop, so the
// allocations of the tree are part of the result. With these arguments the parser throws on
// malformed text, so there is no returned failure to test.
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

// The records are made before the clock starts, so only the writing and the freeing of each text
// are timed. No byte count is set; the result is read as time or as records per second.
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

// Declared ahead because lists, optionals and records call it for their parts, while its body
// calls back into the overloads below.
template <class C>
bool take(element e, typename C::value_type& out);

// The first parameter is only a typed null pointer that selects the overload for a codec; it is
// never read through. The text is copied out, since the view points into the parser's own buffer,
// which the next parse reuses.
inline bool take_codec(const StringCodec*, element e, std::string& out) {
  std::string_view v;
  if (e.get_string().get(v)) return false;
  out.assign(v);
  return true;
}
inline bool take_codec(const BoolCodec*, element e, bool& out) { return !e.get_bool().get(out); }
// The range is checked before the cast. For a 32-bit field, 4294967296 is refused; a bare cast
// would turn it into 0. A negative number already fails in get_uint64.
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
// Fails both on a value that is not a string and on a name the enumeration does not know.
template <RecordEnum E>
bool take_codec(const EnumCodec<E>*, element e, E& out) {
  std::string_view v;
  return !e.get_string().get(v) && try_from_name(v, out);
}
// Clears the list first, so whatever a record held by default does not stay in front of the items
// read. When an item fails, the ones before it remain in the list and the caller learns of it only
// by the false result.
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
// The value is read into a local first and moved over only on success, so a failed read leaves the
// optional as it was. A JSON null empties it.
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
// Walks the keys the text holds rather than the fields the record declares. A key that matches no
// field is passed over, and a field whose key is absent keeps its default; neither is a failure.
// The plain extraction differs here, since it fails on a missing key.
template <Record T>
bool take_codec(const RecordCodec<T>*, element e, T& out) {
  simdjson::dom::object o;
  if (e.get_object().get(o)) return false;
  constexpr auto& fields = RecordTraits<T>::fields;
  constexpr std::size_t count = std::decay_t<decltype(fields)>::size;
  bool ok = true;
  for (auto [key, value] : o) {
    // Compares the key with each declared field in turn, and the fold over || stops at the first
    // match: a key of the third field costs three comparisons. The comma's true ends the search
    // even when taking the value failed, while that failure stays in ok. Once ok is false, later
    // values are no longer taken, though the loop still runs through the remaining keys.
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

// Read exactly as its inner codec; the wrapper makes no difference to this extraction.
template <class C>
bool take_codec(const RepeatedTextOf<C>*, element e, typename C::value_type& out) {
  return take<C>(e, out);
}

// Turns the codec type into the null pointer that picks an overload. The body has to stay below
// all the take_codec overloads: lookup by name sees only those declared above it, and lookup
// through the arguments does not search this namespace. An overload for a new codec therefore goes
// above this line.
template <class C>
bool take(element e, typename C::value_type& out) {
  return take_codec(static_cast<const C*>(nullptr), e, out);
}

}  // namespace dom_extract

// The same extraction as an expert writes it by hand against simdjson's on-demand API: each
// field asked for by name in the order our writer puts them (so every lookup finds its key next),
// scalars straight into the struct, enumerations by their names. This is the anchor the reader
// is held to; the generic DOM extraction above carries the cost of a tree and of a key search.
namespace plain_ondemand {

using simdjson::ondemand::array;
using simdjson::ondemand::object;
using simdjson::ondemand::value;

// Copies the text, because the view refers to the parser's string buffer and would not outlive the
// next body.
bool str(value v, std::string& out) {
  std::string_view s;
  if (v.get_string().get(s)) return false;
  out.assign(s);
  return true;
}
// Only an explicit null gives an empty optional. A missing key has already failed in at(), so the
// writer must put the key there even when there is no value. Testing for null does not use up the
// value, so str can still read it.
bool opt_str(value v, std::optional<std::string>& out) {
  bool null = false;
  if (v.is_null().get(null)) return false;
  if (null) {
    out.reset();
    return true;
  }
  return str(v, out.emplace());
}
bool u64(value v, std::uint64_t& out) { return !v.get_uint64().get(out); }
bool u32(value v, std::uint32_t& out) {
  std::uint64_t x = 0;
  if (v.get_uint64().get(x) || x > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(x);
  return true;
}
bool boolean(value v, bool& out) { return !v.get_bool().get(out); }
bool f64(value v, double& out) { return !v.get_double().get(out); }
template <RecordEnum E>
bool name(value v, E& out) {
  std::string_view s;
  return !v.get_string().get(s) && try_from_name(s, out);
}
// The lookup goes forward from the last field read and, if it reaches the end, starts again at the
// front. A key out of the writer's order is still found, but only after a scan of the object,
// which would slow the anchor and flatter the ratio. A missing key makes the whole read fail.
template <class F>
bool at(object& o, std::string_view key, F&& take) {
  value v;
  return !o[key].get(v) && take(v);
}
// Hands over the items one by one, and each must be read before the next is fetched, since the
// parser moves through the text once. An empty array succeeds without a call; the first item that
// fails ends the walk.
template <class F>
bool each(value v, F&& take) {
  array a;
  if (v.get_array().get(a)) return false;
  for (auto item : a) {
    value e;
    if (item.get(e) || !take(e)) return false;
  }
  return true;
}

bool source_state(value v, SourceState& s) {
  object o;
  return !v.get_object().get(o) && at(o, "source", [&](value x) { return name(x, s.source); }) &&
         at(o, "enabled", [&](value x) { return boolean(x, s.enabled); }) &&
         at(o, "available", [&](value x) { return boolean(x, s.available); }) &&
         at(o, "epoch", [&](value x) { return u64(x, s.epoch); }) &&
         at(o, "device_uid", [&](value x) { return str(x, s.device_uid); }) &&
         at(o, "device_name", [&](value x) { return str(x, s.device_name); });
}

// The lists are appended to and never cleared, so the record must be a fresh one. Reading a sample
// body twice into the same record would leave four sources instead of two. The && chain stops at
// the first failure, leaving the record partly filled.
bool recording(value v, RecordingSnapshot& r) {
  object o;
  return !v.get_object().get(o) && at(o, "id", [&](value x) { return str(x, r.id); }) &&
         at(o, "title", [&](value x) { return str(x, r.title); }) &&
         at(o, "started_at_ms", [&](value x) { return u64(x, r.started_at_ms); }) &&
         at(o, "state", [&](value x) { return name(x, r.state); }) &&
         at(o, "duration_frames", [&](value x) { return u64(x, r.duration_frames); }) &&
         at(o, "sources",
            [&](value x) {
              return each(x, [&](value e) { return source_state(e, r.sources.emplace_back()); });
            }) &&
         at(o, "changes",
            [&](value x) {
              return each(x, [&](value e) {
                object c;
                // The reference is good only until the next item is added, which may move the
                // whole list. Nothing inside this item's read adds to the list, so it holds long
                // enough.
                auto& change = r.changes.emplace_back();
                return !e.get_object().get(c) &&
                       at(c, "at_frame", [&](value y) { return u64(y, change.at_frame); }) &&
                       at(c, "state", [&](value y) { return source_state(y, change.state); });
              });
            }) &&
         at(o, "used_sources",
            [&](value x) {
              return each(x, [&](value e) { return name(e, r.used_sources.emplace_back()); });
            }) &&
         at(o, "tracks",
            [&](value x) {
              return each(x, [&](value e) {
                object t;
                auto& track = r.tracks.emplace_back();
                return !e.get_object().get(t) &&
                       at(t, "kind", [&](value y) { return name(y, track.kind); }) &&
                       at(t, "path", [&](value y) { return str(y, track.path); }) &&
                       at(t, "frame_count", [&](value y) { return u64(y, track.frame_count); }) &&
                       at(t, "byte_count", [&](value y) { return u64(y, track.byte_count); });
              });
            }) &&
         at(o, "error", [&](value x) { return opt_str(x, r.error); }) &&
         at(o, "recovered", [&](value x) { return boolean(x, r.recovered); }) &&
         at(o, "revision", [&](value x) { return u64(x, r.revision); });
}

bool selection(value v, InferenceSelection& s) {
  object o;
  return !v.get_object().get(o) && at(o, "provider", [&](value x) { return str(x, s.provider); }) &&
         at(o, "model", [&](value x) { return opt_str(x, s.model); }) &&
         at(o, "effort", [&](value x) { return opt_str(x, s.effort); }) &&
         at(o, "speed", [&](value x) { return name(x, s.speed); });
}

bool rect(value v, ScreenRect& r) {
  object o;
  return !v.get_object().get(o) && at(o, "x", [&](value x) { return f64(x, r.x); }) &&
         at(o, "y", [&](value x) { return f64(x, r.y); }) &&
         at(o, "width", [&](value x) { return f64(x, r.width); }) &&
         at(o, "height", [&](value x) { return f64(x, r.height); });
}

// The optional is filled before its fields are read, so after a failure it holds a partly read
// target. Callers have to go by the result, not by whether a target is there.
bool target(value v, std::optional<ScreenTarget>& out) {
  bool null = false;
  if (v.is_null().get(null)) return false;
  if (null) {
    out.reset();
    return true;
  }
  auto& t = out.emplace();
  object o;
  return !v.get_object().get(o) && at(o, "kind", [&](value x) { return name(x, t.kind); }) &&
         at(o, "display_id", [&](value x) { return u32(x, t.display_id); }) &&
         at(o, "window_id",
            [&](value x) {
              // The same null test as in opt_str, written out for a number: null empties the
              // field, and any other value must fit in 32 bits.
              bool wnull = false;
              if (x.is_null().get(wnull)) return false;
              if (wnull) {
                t.window_id.reset();
                return true;
              }
              return u32(x, t.window_id.emplace());
            }) &&
         at(o, "rect", [&](value x) { return rect(x, t.rect); }) &&
         at(o, "title", [&](value x) { return str(x, t.title); });
}

bool settings(value v, ScreenSettings& s) {
  object o;
  return !v.get_object().get(o) &&
         at(o, "translation_options",
            [&](value x) {
              // The nested object is read up to its last wanted key before the chain goes back to
              // the outer one. Both share one position in the text, so lookups in the two objects
              // must not be interleaved.
              object t;
              auto& opt = s.translation_options;
              return !x.get_object().get(t) &&
                     at(t, "style_id", [&](value y) { return str(y, opt.style_id); }) &&
                     at(t, "wording", [&](value y) { return name(y, opt.wording); }) &&
                     at(t, "english_variant",
                        [&](value y) { return name(y, opt.english_variant); });
            }) &&
         at(o, "include_source_text", [&](value x) { return boolean(x, s.include_source_text); }) &&
         at(o, "target_language", [&](value x) { return name(x, s.target_language); }) &&
         at(o, "translate", [&](value x) { return boolean(x, s.translate); }) &&
         at(o, "summarize", [&](value x) { return boolean(x, s.summarize); }) &&
         at(o, "summary_scope", [&](value x) { return name(x, s.summary_scope); }) &&
         at(o, "template_id", [&](value x) { return str(x, s.template_id); }) &&
         at(o, "translation_inference",
            [&](value x) { return selection(x, s.translation_inference); }) &&
         at(o, "summary_inference", [&](value x) { return selection(x, s.summary_inference); });
}

// Every key named here is required. A field newly added to the record but not to this list is
// simply skipped over in the text, and the comparison in typed_vs_simdjson can show the gap only
// if the sample gives that field a value other than its default.
bool capture(value v, CaptureItem& c) {
  object o;
  return !v.get_object().get(o) && at(o, "id", [&](value x) { return str(x, c.id); }) &&
         at(o, "kind", [&](value x) { return name(x, c.kind); }) &&
         at(o, "title", [&](value x) { return str(x, c.title); }) &&
         at(o, "created_at_ms", [&](value x) { return u64(x, c.created_at_ms); }) &&
         at(o, "save_behavior", [&](value x) { return name(x, c.save_behavior); }) &&
         at(o, "retention", [&](value x) { return name(x, c.retention); }) &&
         at(o, "media_retention", [&](value x) { return name(x, c.media_retention); }) &&
         at(o, "source_available", [&](value x) { return boolean(x, c.source_available); }) &&
         at(o, "media_error", [&](value x) { return opt_str(x, c.media_error); }) &&
         at(o, "state", [&](value x) { return name(x, c.state); }) &&
         at(o, "target", [&](value x) { return target(x, c.target); }) &&
         at(o, "settings", [&](value x) { return settings(x, c.settings); }) &&
         at(o, "epoch", [&](value x) { return u64(x, c.epoch); }) &&
         at(o, "latest_source_id", [&](value x) { return opt_str(x, c.latest_source_id); }) &&
         at(o, "duration_ns", [&](value x) { return u64(x, c.duration_ns); }) &&
         at(o, "image_path", [&](value x) { return opt_str(x, c.image_path); }) &&
         at(o, "video_path", [&](value x) { return opt_str(x, c.video_path); }) &&
         at(o, "audio_recording_id", [&](value x) { return opt_str(x, c.audio_recording_id); }) &&
         at(o, "parent_id", [&](value x) { return opt_str(x, c.parent_id); }) &&
         at(o, "document_id", [&](value x) { return opt_str(x, c.document_id); }) &&
         at(o, "error", [&](value x) { return opt_str(x, c.error); }) &&
         at(o, "recovered", [&](value x) { return boolean(x, c.recovered); }) &&
         at(o, "revision", [&](value x) { return u64(x, c.revision); }) &&
         at(o, "history_complete", [&](value x) { return boolean(x, c.history_complete); });
}

// These two let the template below choose by record type. One for a further type has to stand
// above that template as well, or name lookup will not find it.
bool take(value v, RecordingSnapshot& r) { return recording(v, r); }
bool take(value v, CaptureItem& c) { return capture(v, c); }

// One whole body, its root as a value.
template <class T>
bool read(simdjson::ondemand::parser& parser, const simdjson::padded_string& text, T& out) {
  // The document lives only for this call, which suits the parser: it can serve one document at a
  // time. Nothing in the record refers to it afterwards, since texts are copied and numbers stored
  // by value.
  simdjson::ondemand::document doc;
  if (parser.iterate(text).get(doc)) return false;
  value root;
  return !doc.get_value().get(root) && take(root, out);
}

}  // namespace plain_ondemand

template <class T>
void simdjson_plain_typed(benchmark::State& state, const std::vector<std::string>& texts) {
  // simdjson may read a little past the end of a text, so each one is copied into a buffer with
  // spare room. That happens before the loop and is not timed.
  std::vector<simdjson::padded_string> padded(texts.begin(), texts.end());
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  // One parser serves all the texts, so its buffers are allocated early on and then reused.
  simdjson::ondemand::parser parser;
  for (auto _ : state) {
    for (const auto& text : padded) {
      // A new record for each text, as the plain extraction appends to its lists.
      T record{};
      if (!plain_ondemand::read(parser, text, record)) state.SkipWithError("simdjson read failed");
      benchmark::DoNotOptimize(record);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}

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
      // A failed parse stops before the extraction, so the root is used only when there is one.
      // The tree belongs to the parser and is replaced by the next parse.
      if (parser.parse(text).get(root) || !dom_extract::take<Codec<T>>(root, record)) {
        state.SkipWithError("simdjson read failed");
      }
      benchmark::DoNotOptimize(record);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * texts.size()));
}

// Covers only the calling thread, so the work being timed must run on the thread that asks. Only
// the difference between two calls has a meaning.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Times our reader, simdjson DOM + the generic extraction and the plain on-demand extraction over
// the same 100,000 bodies, one pass of each in turn for five rounds, keeping each one's best pass
// in seconds of this thread's CPU time (the machine may be shared, and time spent waiting for a
// core is nobody's parsing). `ratio` is ours over the plain extraction, the anchor;
// `ratio_dom` ours over the generic DOM extraction.
template <class T>
void typed_vs_simdjson(benchmark::State& state, const std::vector<std::string>& texts) {
  std::vector<simdjson::padded_string> padded(texts.begin(), texts.end());
  simdjson::dom::parser parser;
  simdjson::ondemand::parser plain_parser;
  // The check below steps by a sixteenth of the list. With fewer than 16 texts that step would be
  // 0 and the loop would never end. With 100,000 it is 6,250, which compares 16 bodies, from index
  // 0 to 93,750.
  if (texts.size() < 16) {
    state.SkipWithError("too few bodies to compare");
    return;
  }
  // Every side must fill the same record, or the comparison means nothing.
  for (std::size_t i = 0; i < texts.size(); i += texts.size() / 16) {
    T from_dom{};
    T from_plain{};
    simdjson::dom::element root;
    if (parser.parse(padded[i]).get(root) || !dom_extract::take<Codec<T>>(root, from_dom) ||
        !plain_ondemand::read(plain_parser, padded[i], from_plain) ||
        read_json<T>(texts[i]) != from_dom || from_plain != from_dom) {
      state.SkipWithError("a simdjson extraction differs from our reader");
      return;
    }
  }
  // Larger than any real pass, so the first measurement always replaces it.
  double ours = 1e9;
  double dom = 1e9;
  double plain = 1e9;
  // Keeps the smallest time: disturbance from outside can only make a pass slower, so the quickest
  // one is nearest to the cost of the work.
  auto timed = [](double& best, auto&& pass) {
    const double start = thread_cpu_seconds();
    pass();
    best = std::min(best, thread_cpu_seconds() - start);
  };
  // A pass that read fewer records than it was given timed a failure, not a read.
  std::size_t ours_read = texts.size();
  std::size_t plain_read = texts.size();
  // The benchmark's own time spans all fifteen passes, five of each kind, and says little by
  // itself; the result is in the counters. For that reason the registrations ask for a single
  // iteration.
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      timed(ours, [&] {
        std::size_t read = 0;
        for (const auto& text : texts) {
          auto record = read_json<T>(text);
          read += record.has_value() ? 1 : 0;
          benchmark::DoNotOptimize(record);
        }
        // Keeps the lowest count of any round, so one unread record in one round, 99,999 of
        // 100,000, is enough to reject the comparison after the loop.
        ours_read = std::min(ours_read, read);
      });
      timed(dom, [&] {
        for (const auto& text : padded) {
          simdjson::dom::element root;
          T record{};
          if (!parser.parse(text).get(root)) dom_extract::take<Codec<T>>(root, record);
          benchmark::DoNotOptimize(record);
        }
      });
      timed(plain, [&] {
        std::size_t read = 0;
        for (const auto& text : padded) {
          T record{};
          read += plain_ondemand::read(plain_parser, text, record) ? 1 : 0;
          benchmark::DoNotOptimize(record);
        }
        plain_read = std::min(plain_read, read);
      });
    }
  }
  if (ours_read != texts.size() || plain_read != texts.size()) {
    state.SkipWithError("a timed pass read fewer records than it was given");
    return;
  }
  state.counters["ours_s"] = ours;
  state.counters["simdjson_dom_s"] = dom;
  state.counters["simdjson_plain_s"] = plain;
  // Below 1 our reader is the faster one. With 0.12 s for ours and 0.10 s for the plain
  // extraction, the ratio would be 1.2.
  state.counters["ratio"] = ours / plain;
  state.counters["ratio_dom"] = ours / dom;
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
void BM_SimdjsonPlainRecordingSnapshot(benchmark::State& s) {
  simdjson_plain_typed<RecordingSnapshot>(s, recording_bodies());
}
void BM_SimdjsonPlainCaptureItem(benchmark::State& s) {
  simdjson_plain_typed<CaptureItem>(s, capture_bodies());
}
BENCHMARK(BM_SimdjsonPlainRecordingSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimdjsonPlainCaptureItem)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimdjsonDomRecordingSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimdjsonDomCaptureItem)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RatioToSimdjsonRecordingSnapshot)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RatioToSimdjsonCaptureItem)->Unit(benchmark::kMillisecond)->Iterations(1);
#endif

// From here on nothing needs simdjson, so these benchmarks are there in every build, with or
// without the comparisons above.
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
