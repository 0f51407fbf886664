// The frame under hostile use: thousands of calls with buffers at the format's edges, futures
// abandoned at every stage of their polling, and callbacks that answer late, never or twice.
// Nothing may crash, every buffer and handle the engine made must come back, and every answer
// the UI side gives twice must be ignored without a leak. Runs under ASan, UBSan and TSan.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "ffi/callback_calls.h"
#include "ffi/codec_proxies.h"
#include "ffi/engine_buffers.h"
#include "ffi/handle_table.h"
#include "ffi/testing/ui_side.h"
#include "pellix/wire/records.h"
#include "pellix_ffi.h"

namespace pellix::ffi {
namespace {

using testing::AtOnceCodec;
using testing::buffer_of;
using testing::Bytes;
using testing::Drive;
using testing::drop;
using testing::drop_status;
using testing::text_of;

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/pellix-ffi-XXXXXX";
    path_ = mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string string() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

class HostileCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    register_callback_vtable_foreignaudiocodec(AtOnceCodec::table());
    buffers_before_ = live_buffer_count();
    objects_before_ = live_object_count();
    EngineCallStatus status{};
    const pellix::wire::FfiEngineConfig config{dir_.string(), pellix::wire::FfiAppEnvironment::Dev};
    const std::optional<pellix::wire::CallbackHandle> none;
    engine_ = engine_fn_constructor_enginehandle_new(
        buffer_of(pellix::wire::write_value(config)), 1, buffer_of(pellix::wire::write_value(none)),
        buffer_of(pellix::wire::write_value(none)), &status);
    ASSERT_EQ(status.code, 0);
  }
  void TearDown() override {
    if (engine_ == 0) return;
    EngineCallStatus status{};
    const std::uint64_t clone = engine_fn_clone_enginehandle(engine_, &status);
    const std::uint64_t future = engine_fn_method_enginehandle_shutdown(clone);
    Drive drive;
    ASSERT_TRUE(drive.until_ready(future));
    engine_future_complete_void(future, &status);
    engine_future_free_void(future);
    engine_fn_free_enginehandle(engine_, &status);
    // Futures' workers release their last references as they finish.
    for (int i = 0; i < 200 && live_object_count() != objects_before_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(live_object_count(), objects_before_);
    EXPECT_EQ(live_buffer_count(), buffers_before_);
  }
  std::uint64_t self() {
    EngineCallStatus status{};
    return engine_fn_clone_enginehandle(engine_, &status);
  }
  // A new recording's snapshot; none when the engine refused to make it.
  std::optional<pellix::wire::FfiRecordingSnapshot> create_recording() {
    EngineCallStatus status{};
    const EngineBuffer made =
        engine_fn_method_enginehandle_create_recording(self(), buffer_of(Bytes{'T'}), &status);
    if (status.code != 0) {
      drop_status(status);
      return std::nullopt;
    }
    auto snapshot = pellix::wire::read_value<pellix::wire::FfiRecordingSnapshot>(
        made.data, made.len, pellix::wire::Side::kUi, nullptr);
    drop(made);
    return snapshot;
  }

  TempDir dir_;
  std::uint64_t engine_ = 0;
  std::size_t buffers_before_ = 0;
  std::size_t objects_before_ = 0;
};

// A value's bytes bent at the format's edges.
Bytes bend(const Bytes& good, int how, std::mt19937& random) {
  Bytes out = good;
  switch (how) {
    case 0:
      return {};
    case 1:
      if (!out.empty()) out.pop_back();
      return out;
    case 2:
      out.push_back(0);
      return out;
    case 3:  // a length or count of the largest size
      return Bytes{0x7F, 0xFF, 0xFF, 0xFF, 1, 2, 3};
    case 4:  // a negative length
      return Bytes{0xFF, 0xFF, 0xFF, 0xFE};
    case 5:  // an enumeration index that names nothing
      if (out.size() >= 4) out[3] = 99;
      return out;
    case 6:  // ill-formed UTF-8
      return Bytes{0xFF, 0xFE, 0xC3, 0x28, 0xED, 0xA0, 0x80};
    default: {
      for (auto& b : out) b = static_cast<std::uint8_t>(random());
      return out;
    }
  }
}

TEST_F(HostileCalls, TenThousandCallsWithBentBuffersAnswerWithAStatusAndLeakNothing) {
  std::mt19937 random(20);
  EngineCallStatus status{};
  const Bytes chunk = pellix::wire::write_value(pellix::wire::FfiAudioChunk{
      "r", pellix::wire::FfiAudioSource::Microphone, 1, 0, 0, 48000, 1, Bytes()});
  const Bytes source = pellix::wire::write_value(
      pellix::wire::FfiSourceState{pellix::wire::FfiAudioSource::SystemAudio, true, true, 1, "d", "n"});
  const Bytes kind = pellix::wire::write_value(pellix::wire::FfiTrackKind::Mix);
  const Bytes image = pellix::wire::write_value(Bytes(32, 7));
  const Bytes text = {'i', 'd'};
  for (int i = 0; i < 10'000; ++i) {
    const int how = static_cast<int>(random() % 8);
    switch (i % 8) {
      case 0: {
        const Bytes bent = bend(chunk, how, random);
        const Bytes samples = bend(Bytes(16, 0), how, random);
        engine_fn_method_enginehandle_push_audio(
            self(), EngineBytes{static_cast<std::int32_t>(bent.size()), bent.data()},
            EngineBytes{static_cast<std::int32_t>(samples.size()), samples.data()}, &status);
        break;
      }
      case 1:
        engine_fn_method_enginehandle_set_source(self(), buffer_of(bend(text, how, random)),
                                                 buffer_of(bend(source, how, random)), 0, &status);
        break;
      case 2:
        drop(engine_fn_method_enginehandle_acquire_media(self(), buffer_of(bend(text, how, random)),
                                                         buffer_of(bend(kind, how, random)),
                                                         &status));
        break;
      case 3: {
        const Bytes bent = bend(text, how, random);
        drop(engine_fn_method_enginehandle_recording(
            self(), EngineBytes{static_cast<std::int32_t>(bent.size()), bent.data()}, &status));
        break;
      }
      case 4:
        engine_fn_method_enginehandle_store_screen_image(self(), buffer_of(bend(text, how, random)),
                                                         buffer_of(bend(image, how, random)), &status);
        break;
      case 5:
        drop(engine_fn_method_enginehandle_change_screen_target(
            self(), buffer_of(bend(text, how, random)), buffer_of(bend(text, how, random)), &status));
        break;
      case 6:
        engine_fn_method_enginehandle_set_save_behavior(self(), buffer_of(bend(text, how, random)),
                                                        &status);
        break;
      default:
        drop(engine_fn_method_enginehandle_acquire_capture_media(
            self(), buffer_of(bend(text, how, random)), static_cast<std::int8_t>(random() % 4),
            &status));
        break;
    }
    ASSERT_GE(status.code, 0);
    ASSERT_LE(status.code, 2);
    drop_status(status);
    // A malformed buffer handed over is refused, not freed: it was never the engine's.
    EngineBuffer broken{4, 9, nullptr};
    engine_fn_method_enginehandle_release_media(self(), broken, &status);
    ASSERT_EQ(status.code, 2);
    drop_status(status);
  }
}

// A pushed chunk is lent, not handed over: the engine reads the record and its samples where
// they lie and must refuse a view or a record that would take it outside the lent bytes, as it
// refuses a malformed chunk.
TEST_F(HostileCalls, APushedChunkIsReadInPlaceAndEveryHostileViewIsRefused) {
  EngineCallStatus status{};
  const auto snapshot = create_recording();
  ASSERT_TRUE(snapshot.has_value());
  engine_fn_method_enginehandle_set_source(
      self(), buffer_of(Bytes(snapshot->id.begin(), snapshot->id.end())),
      buffer_of(pellix::wire::write_value(pellix::wire::FfiSourceState{
          pellix::wire::FfiAudioSource::SystemAudio, true, true, 1, "d", "n"})),
      0, &status);
  ASSERT_EQ(status.code, 0);
  const auto record_of = [&](std::uint64_t sequence, std::uint16_t channels, Bytes own = {}) {
    return pellix::wire::write_value(pellix::wire::FfiAudioChunk{
        snapshot->id, pellix::wire::FfiAudioSource::SystemAudio, 1, sequence, sequence * 10'000'000,
        48000, channels, std::move(own)});
  };
  // A record whose empty sample field claims the largest length.
  Bytes huge = record_of(0, 2);
  std::fill(huge.end() - 4, huge.end(), 0xFF);
  huge[huge.size() - 4] = 0x7F;

  constexpr std::int32_t kOwnLength = -1;
  struct View {
    std::int32_t len = kOwnLength;
    bool null_data = false;
  };
  struct Case {
    const char* name;
    Bytes record;
    View record_view;
    Bytes samples;
    View samples_view;
    std::int8_t code;
    std::int8_t accepted;  // for code 0
    const char* argument;  // named by a conversion failure
  };
  const Case kCases[] = {
      {"whole stereo frames", record_of(0, 2), {}, Bytes(3840, 0), {}, 0, 1, ""},
      {"the next chunk", record_of(1, 2), {}, Bytes(3840, 0), {}, 0, 1, ""},
      {"half a stereo frame", record_of(2, 2), {}, Bytes(4, 0), {}, 1, 0, ""},
      {"a sample cut short", record_of(2, 2), {}, Bytes(6, 0), {}, 1, 0, ""},
      {"one channel of system audio", record_of(2, 1), {}, Bytes(8, 0), {}, 1, 0, ""},
      {"no samples", record_of(2, 2), {}, Bytes{}, {0, true}, 1, 0, ""},
      {"a record with a null pointer", record_of(2, 2), {40, true}, Bytes(8, 0), {}, 2, 0, "chunk"},
      {"a record of negative length", record_of(2, 2), {-7}, Bytes(8, 0), {}, 2, 0, "chunk"},
      {"a record cut short", record_of(2, 2), {30}, Bytes(8, 0), {}, 2, 0, "chunk"},
      {"a record claiming the largest length", huge, {}, Bytes(8, 0), {}, 2, 0, "chunk"},
      {"a record with samples", record_of(2, 2, Bytes(8, 0)), {}, Bytes(8, 0), {}, 2, 0, "chunk"},
      {"no record", Bytes{}, {0, true}, Bytes(8, 0), {}, 2, 0, "chunk"},
      {"samples at null", record_of(2, 2), {}, Bytes(8, 0), {8, true}, 2, 0, "pcm_f32_le"},
      {"samples of negative length", record_of(2, 2), {}, Bytes(8, 0), {-8}, 2, 0, "pcm_f32_le"},
  };
  const auto view_of = [](const Bytes& bytes, View view) {
    return EngineBytes{view.len == kOwnLength ? static_cast<std::int32_t>(bytes.size()) : view.len,
                       view.null_data ? nullptr : bytes.data()};
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::int8_t accepted = engine_fn_method_enginehandle_push_audio(
        self(), view_of(c.record, c.record_view), view_of(c.samples, c.samples_view), &status);
    const std::string text(reinterpret_cast<const char*>(status.error_buf.data),
                           status.error_buf.len);
    EXPECT_EQ(status.code, c.code) << text;
    if (status.code == 2) {
      EXPECT_TRUE(text.starts_with("Failed to convert arg '" + std::string(c.argument) + "':"))
          << text;
    }
    EXPECT_EQ(accepted, c.accepted);
    drop_status(status);
  }
}

// The id a recording's read asks for is lent, not handed over: the engine reads exactly the
// viewed bytes, nothing past them, and refuses a view that cannot be read.
TEST_F(HostileCalls, ARecordingIdIsReadInPlaceToItsLengthAndEveryHostileViewIsRefused) {
  EngineCallStatus status{};
  const auto snapshot = create_recording();
  ASSERT_TRUE(snapshot.has_value());
  const std::string block = snapshot->id + "-and-what-lies-after-it";
  const auto* at = reinterpret_cast<const std::uint8_t*>(block.data());
  const auto id_len = static_cast<std::int32_t>(snapshot->id.size());

  struct Case {
    const char* name;
    EngineBytes id;
    std::int8_t code;
  };
  const Case kCases[] = {
      {"the id before more bytes", {id_len, at}, 0},
      {"the id cut short", {id_len - 1, at}, 1},
      {"the id with the bytes after it", {static_cast<std::int32_t>(block.size()), at}, 1},
      {"nothing", {0, nullptr}, 1},
      {"a null pointer with a length", {id_len, nullptr}, 2},
      {"a negative length", {-1, at}, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const EngineBuffer read = engine_fn_method_enginehandle_recording(self(), c.id, &status);
    EXPECT_EQ(status.code, c.code) << text_of(status.error_buf);
    if (status.code == 0) {
      const auto found = pellix::wire::read_value<pellix::wire::FfiRecordingSnapshot>(
          read.data, read.len, pellix::wire::Side::kUi, nullptr);
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(found->id, snapshot->id);
    }
    if (status.code == 2) {
      EXPECT_TRUE(text_of(status.error_buf).starts_with("Failed to convert arg 'id':"))
          << text_of(status.error_buf);
    }
    drop(read);
    drop_status(status);
  }
}

TEST_F(HostileCalls, FuturesAbandonedAtEveryStageEndOnceAndLeakNothing) {
  enum class Stage { kFreeUnpolled, kFreePolled, kCompleteUnpolled, kCancelPolled, kPollTwice,
                     kCompleteReady };
  const Stage kStages[] = {Stage::kFreeUnpolled, Stage::kFreePolled, Stage::kCompleteUnpolled,
                           Stage::kCancelPolled, Stage::kPollTwice, Stage::kCompleteReady};
  for (int i = 0; i < 600; ++i) {
    const Stage stage = kStages[i % std::size(kStages)];
    const std::uint64_t future =
        engine_fn_method_enginehandle_retry_save(self(), buffer_of({'n', 'o', 'p', 'e'}));
    Drive drive;
    EngineCallStatus status{};
    switch (stage) {
      case Stage::kFreeUnpolled:
        break;
      case Stage::kFreePolled:
        drive.poll(future);
        break;
      case Stage::kCompleteUnpolled:
        drop(engine_future_complete_buffer(future, &status));
        EXPECT_EQ(status.code, 3);
        break;
      case Stage::kCancelPolled:
        drive.poll(future);
        engine_future_cancel_buffer(future);
        drop(engine_future_complete_buffer(future, &status));
        EXPECT_TRUE(status.code == 3 || status.code == 1);
        break;
      case Stage::kPollTwice:
        drive.poll(future);
        drive.poll(future);
        break;
      case Stage::kCompleteReady:
        ASSERT_TRUE(drive.until_ready(future));
        drop(engine_future_complete_buffer(future, &status));
        EXPECT_EQ(status.code, 1);  // NotFound
        break;
    }
    drop_status(status);
    engine_future_free_buffer(future);
    // Freed: every continuation it kept was answered, and later calls are refused.
    engine_future_free_buffer(future);
    drop(engine_future_complete_buffer(future, &status));
    EXPECT_EQ(status.code, 2);
    drop_status(status);
    // Every poll was answered exactly once, the last of them at the latest by the free.
    std::unique_lock lock(drive.mutex);
    EXPECT_TRUE(drive.changed.wait_for(lock, std::chrono::seconds(10),
                                       [&] { return drive.codes.size() == drive.polls; }))
        << drive.codes.size() << " answers to " << drive.polls << " polls";
  }
}

// --- Every method of the engine object under one table of hostile inputs ----------------------

// What a row's arguments are made of. In the good mode every argument is the value the row gives
// (an id that names nothing, a well-formed record or JSON text); in the others every argument is
// bent the same way.
enum class Feed { kGood, kEmpty, kTruncated, kBadUtf8, kNullWithLength, kLyingLength, kForeign,
                  kBadBool };

class Arguments {
 public:
  explicit Arguments(Feed feed) : feed_(feed) {}
  ~Arguments() {
    // Buffers refused for their lying length are still the UI side's: give them back whole.
    for (EngineBuffer b : refused_) {
      b.len = b.capacity;
      drop(b);
    }
  }
  EngineBuffer bytes(Bytes good) {
    switch (feed_) {
      case Feed::kGood:
      case Feed::kBadBool:
        return buffer_of(good);
      case Feed::kEmpty:
        return EngineBuffer{0, 0, nullptr};
      case Feed::kTruncated:
        if (!good.empty()) good.pop_back();
        return buffer_of(good);
      case Feed::kBadUtf8:
        return buffer_of(Bytes{0xFF, 0xFE, 0xC3, 0x28, 0xED, 0xA0, 0x80});
      case Feed::kNullWithLength:
        return EngineBuffer{4, 9, nullptr};
      case Feed::kLyingLength: {
        EngineBuffer b = buffer_of(Bytes(4, 'a'));
        b.len = b.capacity + 5;
        refused_.push_back(b);
        return b;
      }
      case Feed::kForeign:
        return EngineBuffer{sizeof(foreign_), sizeof(foreign_), foreign_};
    }
    return EngineBuffer{};
  }
  EngineBuffer text(std::string_view good = "no-such-id") {
    return bytes(Bytes(good.begin(), good.end()));
  }
  template <class T>
  EngineBuffer record(const T& good) {
    return bytes(pellix::wire::write_value(good));
  }
  // A record lent for the call: the same feeds, as a borrowed view.
  template <class T>
  EngineBytes lent(const T& good) {
    return lent_raw(pellix::wire::write_value(good));
  }
  EngineBytes lent_raw(Bytes good) {
    Bytes& kept = lent_.emplace_back(std::move(good));
    switch (feed_) {
      case Feed::kGood:
      case Feed::kBadBool:
        break;
      case Feed::kEmpty:
        return EngineBytes{0, nullptr};
      case Feed::kTruncated:
        kept.pop_back();
        break;
      case Feed::kBadUtf8:
        kept = Bytes{0xFF, 0xFE, 0xC3, 0x28, 0xED, 0xA0, 0x80};
        break;
      case Feed::kNullWithLength:
        return EngineBytes{9, nullptr};
      case Feed::kLyingLength:
        return EngineBytes{-5, kept.data()};
      case Feed::kForeign:
        return EngineBytes{sizeof(foreign_), foreign_};
    }
    return EngineBytes{static_cast<std::int32_t>(kept.size()), kept.data()};
  }
  std::int8_t flag() const { return feed_ == Feed::kBadBool ? 7 : 1; }
  // Whether this feed makes every buffer argument unreadable.
  bool breaks_buffers() const {
    return feed_ == Feed::kNullWithLength || feed_ == Feed::kLyingLength || feed_ == Feed::kForeign;
  }

 private:
  Feed feed_;
  std::vector<EngineBuffer> refused_;
  std::deque<Bytes> lent_;
  std::uint8_t foreign_[8] = {0, 0, 0, 2, 'i', 'd', 0, 0};
};

// Drives an asynchronous method's future to its end and completes it into `status`.
void settle(std::uint64_t future, bool buffer_result, EngineCallStatus* status) {
  Drive drive;
  ASSERT_TRUE(drive.until_ready(future));
  if (buffer_result) {
    drop(engine_future_complete_buffer(future, status));
    engine_future_free_buffer(future);
  } else {
    engine_future_complete_void(future, status);
    engine_future_free_void(future);
  }
}

struct MethodRow {
  std::string_view name;
  int buffer_args;
  bool takes_bool;
  void (*call)(std::uint64_t self, Arguments& a, EngineCallStatus* s);
};

using pellix::wire::FfiApiKeyProvider;
using pellix::wire::FfiTrackKind;
const std::optional<std::string> kNoString;

// A chunk of a recording nobody made, through either push.
template <auto Push>
void push_unknown_chunk(std::uint64_t self, Arguments& a, EngineCallStatus* s) {
  Push(self,
       a.lent(pellix::wire::FfiAudioChunk{"no-such-id", pellix::wire::FfiAudioSource::Microphone, 1,
                                          0, 0, 48000, 1, Bytes()}),
       a.lent_raw(Bytes(16, 0)), s);
}

// Every method but shutdown and subscribe, whose handles the fixture owns.
const MethodRow kMethods[] = {
    {"analysis", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_analysis(self, a.text(), s));
     }},
    {"transcript_page", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_transcript_page(self, a.text(), 0, 1'000'000, s));
     }},
    {"analysis_defaults", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_analysis_defaults(self, s));
     }},
    {"set_analysis_settings", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_set_analysis_settings(
           self, a.record(std::optional<std::string>("no-such-id")),
           a.record(pellix::wire::FfiAnalysisSettings{
               true, pellix::wire::FfiTranscriptionTiming::Manual,
               pellix::wire::FfiSummaryTiming::Manual, pellix::wire::FfiRecognitionLanguage::English,
               "general", {"apple", std::nullopt, std::nullopt, pellix::wire::FfiInferenceSpeed::Standard}}),
           s);
     }},
    {"templates", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_templates(self, s));
     }},
    {"save_template", 3, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_save_template(
           self, a.record(std::optional<std::string>("no-such-id")), a.text("n"), a.text("b"), s));
     }},
    {"delete_template", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_delete_template(self, a.text(), s);
     }},
    {"transcribe", 1, true,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_transcribe(self, a.text(), a.flag(), s));
     }},
    {"summarize", 2, true,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_summarize(self, a.text(), a.text("general"), a.flag(), s));
     }},
    {"cancel_analysis", 1, true,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_cancel_analysis(self, a.text(), a.flag()), false, s);
     }},
    {"acquire_media", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_acquire_media(self, a.text(), a.record(FfiTrackKind::Mix), s));
     }},
    {"advance_clock", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_advance_clock(self, a.text(), 1, s);
     }},
    {"try_advance_clock", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_try_advance_clock(self, a.text(), 1, s);
     }},
    {"create_recording", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_create_recording(self, a.text("title"), s));
     }},
    {"delete_recording", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_delete_recording(self, a.text()), false, s);
     }},
    {"finish_input", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_finish_input(self, a.text(), 1), true, s);
     }},
    {"interrupt_recording", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_interrupt_recording(self, a.text(), a.text("why"), s);
     }},
    {"push_audio", 1, false, push_unknown_chunk<&engine_fn_method_enginehandle_push_audio>},
    {"try_push_audio", 1, false, push_unknown_chunk<&engine_fn_method_enginehandle_try_push_audio>},
    {"recording", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_recording(self, a.lent_raw(Bytes{'i', 'd'}), s));
     }},
    {"recordings", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_recordings(self, s));
     }},
    {"recover_pending", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_recover_pending(self), false, s);
     }},
    {"release_media", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_release_media(self, a.text(), s);
     }},
    {"retry_save", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_retry_save(self, a.text()), true, s);
     }},
    {"set_source", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_set_source(
           self, a.text(),
           a.record(pellix::wire::FfiSourceState{pellix::wire::FfiAudioSource::SystemAudio, true,
                                                 true, 1, "d", "n"}),
           0, s);
     }},
    {"acquire_capture_media", 1, true,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_acquire_capture_media(self, a.text(), a.flag(), s));
     }},
    {"capture_item", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_capture_item(self, a.text(), s));
     }},
    {"capture_item_page", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_capture_item_page(
           self, a.text(R"({"kinds":["audio"],"limit":10,"cursor":null})"), s));
     }},
    {"capture_items", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_capture_items(self, s));
     }},
    {"capture_items_in_parts", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       engine_fn_method_enginehandle_capture_items_in_parts(
           self, 1, [](std::uint64_t, EngineBuffer part, std::uint64_t) { drop(part); }, 0, s);
     }},
    {"undecided_capture_items", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_undecided_capture_items(self, s));
     }},
    {"change_screen_target", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_change_screen_target(self, a.text(), a.text("{}"), s));
     }},
    {"checkpoint_screen", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_checkpoint_screen(self, a.text(), 1), false, s);
     }},
    {"close_current_screen_input", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_close_current_screen_input(self, a.text(), s);
     }},
    {"create_capture_recording", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_create_capture_recording(self, a.text("t"),
                                                                   a.record(kNoString), s));
     }},
    {"discard_capture", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_discard_capture(self, a.text()), false, s);
     }},
    {"finish_screen", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_finish_screen(self, a.text(), 1, a.record(kNoString)),
              true, s);
     }},
    {"job_activity", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_job_activity(self, s));
     }},
    {"recover_captures", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_recover_captures(self), false, s);
     }},
    {"resolve_retention", 1, true,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_resolve_retention(self, a.text(), a.flag(), a.flag()),
              false, s);
     }},
    {"resolve_media_retention", 1, true,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_resolve_media_retention(self, a.text(), a.flag(), a.flag(), s);
     }},
    {"screen_snapshot", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_screen_snapshot(self, a.text(), s));
     }},
    {"analyze_current_screen", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_analyze_current_screen(self, a.text("{}"), a.text("{}"),
                                                                 s));
     }},
    {"analyze_current_screen_with_context", 3, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_analyze_current_screen_with_context(
           self, a.text("{}"), a.text("{}"), a.text(R"({"hint":"","additional_instruction":""})"),
           s));
     }},
    {"submit_visual_job", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_submit_visual_job(self, a.text("{}"), s));
     }},
    {"retry_screen_save", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_retry_screen_save(self, a.text()), true, s);
     }},
    {"save_behavior", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_save_behavior(self, s));
     }},
    {"set_save_behavior", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_set_save_behavior(self, a.text("\"ask\""), s);
     }},
    {"start_screen", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_start_screen(self, a.text("{}")), true, s);
     }},
    {"store_screen_image", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_store_screen_image(self, a.text(), a.record(Bytes(8, 1)), s);
     }},
    {"update_screen_settings", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_update_screen_settings(self, a.text(), a.text("{}"), s);
     }},
    {"ai_overview", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_ai_overview(self, s));
     }},
    {"ai_overview_of", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_ai_overview_of(self, a.text(), s));
     }},
    {"set_ai_capabilities", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_set_ai_capabilities(self, a.text("[]"), s);
     }},
    {"retry_visual_job", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_retry_visual_job(self, a.text(), s));
     }},
    {"request_cancel_visual", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_request_cancel_visual(self, a.text(), s);
     }},
    {"request_cancel_ai_job", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_request_cancel_ai_job(self, a.text(), s);
     }},
    {"retry_ai_job", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_retry_ai_job(self, a.text(), s));
     }},
    {"translation_styles", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_translation_styles(self, s));
     }},
    {"save_translation_style", 3, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_save_translation_style(
           self, a.record(std::optional<std::string>("no-such-id")), a.text("n"), a.text("b"), s));
     }},
    {"delete_translation_style", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_delete_translation_style(self, a.text(), s);
     }},
    {"inference_targets", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_inference_targets(self, s));
     }},
    {"provider_snapshot", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_provider_snapshot(self, a.text(), s));
     }},
    {"provider_snapshots", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_provider_snapshots(self, s));
     }},
    {"configure_provider", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_configure_provider(self, a.text(), a.text("/no/such/tool"), s);
     }},
    {"configure_codex", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_configure_codex(self, a.text("/no/such/tool"), s);
     }},
    {"begin_provider_login", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_begin_provider_login(self, a.text()), true, s);
     }},
    {"cancel_provider_login", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_cancel_provider_login(self, a.text(), a.text()), false, s);
     }},
    {"logout_provider", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_logout_provider(self, a.text()), false, s);
     }},
    {"refresh_provider", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_refresh_provider(self, a.text()), true, s);
     }},
    {"set_provider_api_key", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_set_provider_api_key(
                  self, a.record(FfiApiKeyProvider::CommandCode), a.text("key")),
              false, s);
     }},
    {"set_go_api_key", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_set_go_api_key(self, a.text("key")), false, s);
     }},
    {"clear_provider_api_key", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_clear_provider_api_key(
                  self, a.record(FfiApiKeyProvider::OpenCodeGo)),
              false, s);
     }},
    {"cancel_manual_imports", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_cancel_manual_imports(self, a.text(), s);
     }},
    {"create_manual_input", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_create_manual_input(self, s));
     }},
    {"delete_manual_input", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_delete_manual_input(self, a.text()), false, s);
     }},
    {"import_manual_file", 4, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       settle(engine_fn_method_enginehandle_import_manual_file(self, a.text(), a.text("n.pdf"),
                                                               a.text("\"pdf\""),
                                                               a.text("/no/such/file.pdf")),
              true, s);
     }},
    // An odd handle: the UI side's object, which the engine never reads.
    {"install_manual_document_provider", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       engine_fn_method_enginehandle_install_manual_document_provider(self, 7, s);
     }},
    {"install_model_image_provider", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       engine_fn_method_enginehandle_install_model_image_provider(self, 9, s);
     }},
    {"manual_inputs", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_manual_inputs(self, s));
     }},
    {"manual_snapshot", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_manual_snapshot(self, a.text(), s));
     }},
    {"resolve_manual_retention", 2, true,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_resolve_manual_retention(self, a.text(), a.text(), a.flag(),
                                                              a.flag(), s);
     }},
    {"update_manual_input", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_update_manual_input(self, a.text(), a.text("{}"), s));
     }},
    {"submit_analysis", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_submit_analysis(self, a.text("{}"), s));
     }},
    {"preview_analysis", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_preview_analysis(self, a.text("{}"), s));
     }},
    {"submit_screen_frame", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_submit_screen_frame(self, a.text("{}"), s));
     }},
    {"analysis_plan_snapshot", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_analysis_plan_snapshot(self, a.text(), s));
     }},
    {"latest_analysis_plan", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_latest_analysis_plan(self, a.text(), s));
     }},
    {"analysis_plans", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_analysis_plans(self, a.text(), s));
     }},
    {"retry_plan_output", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_retry_plan_output(self, a.text(), a.text("\"summary\""),
                                                            s));
     }},
    {"cancel_plan_output", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_cancel_plan_output(self, a.text(), a.text("\"summary\""), s);
     }},
    {"execute_analysis_action", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_execute_analysis_action(self, a.text("{}"), s));
     }},
    {"analysis_conditions", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_analysis_conditions(self, a.text(), a.text(), s));
     }},
    {"model_catalog", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_model_catalog(self, s));
     }},
    {"ai_latency", 0, false,
     [](std::uint64_t self, Arguments&, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_ai_latency(self, s));
     }},
    {"ai_progress", 1, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       drop(engine_fn_method_enginehandle_ai_progress(self, a.text(), s));
     }},
    {"ai_preview_displayed", 3, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_ai_preview_displayed(self, a.text(), a.text(), a.text(), s);
     }},
    {"ai_result_displayed", 2, false,
     [](std::uint64_t self, Arguments& a, EngineCallStatus* s) {
       engine_fn_method_enginehandle_ai_result_displayed(self, a.text(), a.text(), s);
     }},
};

// Methods whose one argument is a text lent for the call: bytes that are not the engine's are
// any other text to them, so only a view that cannot be read is refused.
bool lends_its_text(std::string_view method) { return method == "recording"; }

bool declares_nothing(std::string_view method) {
  constexpr std::string_view kNoError[] = {"recordings", "release_media",
                                           "close_current_screen_input", "cancel_manual_imports",
                                           "ai_preview_displayed", "ai_result_displayed"};
  return std::find(std::begin(kNoError), std::end(kNoError), method) != std::end(kNoError);
}

std::string failure_text_of(const EngineCallStatus& status) {
  return std::string(reinterpret_cast<const char*>(status.error_buf.data), status.error_buf.len);
}

// Calls every method once with every feed, and checks the one rule each feed has: an argument
// failure is code 2 naming the argument, anything the engine answers is code 0 or 1.
void call_every_method(const std::function<std::uint64_t()>& self, bool shut_down) {
  const Feed kFeeds[] = {Feed::kGood,           Feed::kEmpty,       Feed::kTruncated,
                         Feed::kBadUtf8,        Feed::kNullWithLength, Feed::kLyingLength,
                         Feed::kForeign,        Feed::kBadBool};
  for (const MethodRow& row : kMethods) {
    for (const Feed feed : kFeeds) {
      SCOPED_TRACE(std::string(row.name) + " feed " + std::to_string(static_cast<int>(feed)) +
                   (shut_down ? " after shutdown" : ""));
      EngineCallStatus status{};
      {
        Arguments arguments(feed);
        row.call(self(), arguments, &status);
        const bool must_refuse = (arguments.breaks_buffers() && row.buffer_args > 0 &&
                                  !(feed == Feed::kForeign && lends_its_text(row.name))) ||
                                 (feed == Feed::kBadBool && row.takes_bool);
        if (must_refuse) {
          EXPECT_EQ(status.code, 2);
        }
        if (feed == Feed::kGood) {
          EXPECT_LE(status.code, 1) << failure_text_of(status);
          if (shut_down && !declares_nothing(row.name)) {
            // ApiError Closed, or InvalidInput for a JSON argument refused before the engine.
            ASSERT_EQ(status.code, 1);
            ASSERT_GE(status.error_buf.len, 4U);
            const std::uint8_t kind = status.error_buf.data[3];
            EXPECT_TRUE((kind == 1 && status.error_buf.len == 4) || kind == 3) << int{kind};
          }
        }
        if (status.code == 2) {
          EXPECT_TRUE(failure_text_of(status).starts_with("Failed to convert arg '"))
              << failure_text_of(status);
        }
        EXPECT_GE(status.code, 0);
        EXPECT_LE(status.code, 2);
      }
      drop_status(status);
    }
  }
}

TEST_F(HostileCalls, EveryMethodAnswersBentArgumentsWithTheArgumentFailureAndLeaksNothing) {
  call_every_method([this] { return self(); }, false);
}

TEST_F(HostileCalls, EveryMethodRefusesAStaleForgedOrWrongKindHandleNamingSelf) {
  EngineCallStatus status{};
  const std::uint64_t subscription = engine_fn_method_enginehandle_subscribe(self(), &status);
  ASSERT_EQ(status.code, 0);
  const std::uint64_t kHandles[] = {0, 2, 0xFFFF'FFFF'FFFF'FFFEull, subscription};
  for (const std::uint64_t handle : kHandles) {
    for (const MethodRow& row : kMethods) {
      SCOPED_TRACE(std::string(row.name) + " handle " + std::to_string(handle));
      Arguments arguments(Feed::kGood);
      row.call(handle, arguments, &status);
      EXPECT_EQ(status.code, 2);
      EXPECT_TRUE(failure_text_of(status).starts_with("Failed to convert arg 'self':"))
          << failure_text_of(status);
      drop_status(status);
    }
  }
  engine_fn_free_enginesubscription(subscription, &status);
  EXPECT_EQ(status.code, 0);
}

TEST_F(HostileCalls, EveryMethodThatDeclaresAnErrorAnswersClosedAfterShutdown) {
  EngineCallStatus status{};
  const std::uint64_t future = engine_fn_method_enginehandle_shutdown(self());
  settle(future, false, &status);
  ASSERT_EQ(status.code, 0);
  call_every_method([this] { return self(); }, true);
}

// The list in parts hands every part to the function it is given, as the receiver's to free, and
// refuses a call with no function or no bytes to a part before it reads anything.
TEST_F(HostileCalls, TheCaptureListInPartsHandsItsPartsOverAndRefusesNoFunctionOrNoBytes) {
  struct Received {
    std::vector<std::string> parts;
    std::vector<std::uint64_t> told;
  } received;
  const EngineListPart keep = [](std::uint64_t data, EngineBuffer part,
                                 std::uint64_t items_at_most) {
    reinterpret_cast<Received*>(data)->parts.push_back(text_of(part));
    reinterpret_cast<Received*>(data)->told.push_back(items_at_most);
    drop(part);
  };
  EngineCallStatus status{};
  engine_fn_method_enginehandle_capture_items_in_parts(
      self(), 1, keep, reinterpret_cast<std::uint64_t>(&received), &status);
  ASSERT_EQ(status.code, 0) << failure_text_of(status);
  EXPECT_EQ(received.parts, std::vector<std::string>{"[]"});
  EXPECT_EQ(received.told, std::vector<std::uint64_t>{0});
  struct Case {
    const char* name;
    std::uint64_t part_bytes;
    EngineListPart part;
    const char* argument;
  };
  const Case kCases[] = {{"no function", 1, nullptr, "part"}, {"no bytes", 0, keep, "part_bytes"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    received.parts.clear();
    engine_fn_method_enginehandle_capture_items_in_parts(
        self(), c.part_bytes, c.part, reinterpret_cast<std::uint64_t>(&received), &status);
    EXPECT_EQ(status.code, 2);
    EXPECT_TRUE(failure_text_of(status).starts_with("Failed to convert arg '" +
                                                    std::string(c.argument) + "':"))
        << failure_text_of(status);
    EXPECT_TRUE(received.parts.empty());
    drop_status(status);
  }
}

// The capture list's two reads through the plain C calls: a request is read to its length and
// no further, a buffer the engine did not hand out (or handed out and took back) is refused
// without being read, and the same call made twice answers the same bytes.
TEST_F(HostileCalls, TheCaptureReadsTakeTheirRequestToItsLengthAndRefuseBuffersNotTheirs) {
  const std::string good = R"({"kinds":["audio","snapshot"],"limit":3,"cursor":null})";
  const auto whole = [&] { return make_buffer(std::string_view(good)); };
  const auto with_tail = [&] {
    EngineBuffer b = make_buffer(good + R"(,"limit":0}garbage)");
    b.len = good.size();
    return b;
  };
  const auto cut = [&] {
    EngineBuffer b = whole();
    b.len -= 1;
    return b;
  };
  const auto empty_view = [&] {
    EngineBuffer b = whole();
    b.len = 0;
    return b;
  };
  // Pointers inside an engine buffer, one byte on (misaligned) and in the middle: never the
  // engine's to free, so refused before anything is read.
  std::vector<EngineBuffer> kept;
  const auto shifted = [&](std::uint64_t by) {
    return [&, by] {
      EngineBuffer b = whole();
      kept.push_back(b);
      return EngineBuffer{b.capacity - by, b.len - by, b.data + by};
    };
  };
  const auto freed = [&] {
    EngineBuffer b = whole();
    drop(b);
    return b;
  };
  struct Case {
    const char* name;
    std::function<EngineBuffer()> request;
    std::int8_t code;
  };
  const Case kCases[] = {
      {"the request", whole, 0},
      {"the request with bytes after its length", with_tail, 0},
      {"the request one byte short", cut, 1},
      {"a length of zero", empty_view, 1},
      {"one byte into an engine buffer", shifted(1), 2},
      {"the middle of an engine buffer", shifted(9), 2},
      {"a buffer given back already", freed, 2},
  };
  EngineCallStatus status{};
  std::string answered;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 2; ++round) {
      const EngineBuffer page =
          engine_fn_method_enginehandle_capture_item_page(self(), c.request(), &status);
      EXPECT_EQ(status.code, c.code) << failure_text_of(status);
      if (c.code == 0) {
        if (answered.empty()) answered = text_of(page);
        EXPECT_EQ(text_of(page), answered);
        EXPECT_EQ(answered, R"({"items":[],"next":null})");
      } else {
        EXPECT_EQ(page.data, nullptr);
      }
      drop(page);
      drop_status(status);
    }
  }
  for (EngineBuffer b : kept) drop(b);
  for (int round = 0; round < 2; ++round) {
    const EngineBuffer undecided =
        engine_fn_method_enginehandle_undecided_capture_items(self(), &status);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(text_of(undecided), "[]");
    drop(undecided);
    drop_status(status);
  }
}

// --- Callbacks that answer late, never or twice --------------------------------------------------

struct KeptCall {
  CallbackCompletionVoid done = nullptr;
  std::uint64_t data = 0;
};

struct ScriptedTable {
  static inline std::mutex mutex;
  static inline std::vector<KeptCall> kept;
  static inline std::atomic<int> drops{0};
  static void dropped(std::uint64_t) { ++drops; }
  static void free_handle(std::uint64_t) {}
  static std::uint64_t clone_handle(std::uint64_t h) { return h; }
  static void keep(std::uint64_t, EngineBuffer a, EngineBuffer b, CallbackCompletionVoid done,
                   std::uint64_t d, CallbackDropNotice* notice) {
    drop(a);
    drop(b);
    notice->handle = d;
    notice->dropped = &dropped;
    std::lock_guard lock(mutex);
    kept.push_back(KeptCall{done, d});
  }
  static const ForeignAudioCodecVTable* table() {
    static const ForeignAudioCodecVTable t{&free_handle, &clone_handle, nullptr, &keep, nullptr,
                                           nullptr,      nullptr,       nullptr, nullptr};
    return &t;
  }
};

TEST(CallbackAnswers, LateNeverAndTwiceAreEachHandledOnce) {
  audio_codec_table().store(ScriptedTable::table());
  const std::size_t buffers_before = live_buffer_count();
  const std::size_t pending_before = pending_callback_count();
  ScriptedTable::drops = 0;
  auto proxy = std::make_shared<AudioCodecProxy>(7);
  constexpr int kCalls = 300;
  std::atomic<int> answers{0};
  for (int i = 0; i < kCalls; ++i) {
    proxy->append("r", Bytes(8, 1), [&](media::CodecResult<void> result) {
      ++answers;
      (void)result;
    });
  }
  std::vector<KeptCall> kept;
  {
    std::lock_guard lock(ScriptedTable::mutex);
    kept.swap(ScriptedTable::kept);
  }
  ASSERT_EQ(kept.size(), static_cast<std::size_t>(kCalls));
  // A third answers twice (the second one carries an error buffer that must be freed), a third
  // late from other threads, a third never until the end.
  std::vector<std::thread> late;
  for (int i = 0; i < kCalls; ++i) {
    const KeptCall call = kept[i];
    if (i % 3 == 0) {
      call.done(call.data, CallbackFutureResultVoid{});
      CallbackFutureResultVoid second{};
      second.call_status.code = 2;
      second.call_status.error_buf = make_buffer(std::string_view("again"));
      call.done(call.data, second);
    } else if (i % 3 == 1) {
      late.emplace_back([call] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        call.done(call.data, CallbackFutureResultVoid{});
      });
    }
  }
  for (auto& t : late) t.join();
  EXPECT_EQ(answers.load(), kCalls - kCalls / 3);
  EXPECT_EQ(pending_callback_count(), pending_before + kCalls / 3);
  for (int i = 2; i < kCalls; i += 3) kept[i].done(kept[i].data, CallbackFutureResultVoid{});
  EXPECT_EQ(answers.load(), kCalls);
  EXPECT_EQ(ScriptedTable::drops.load(), kCalls);  // one drop notice per call, never more
  EXPECT_EQ(pending_callback_count(), pending_before);
  EXPECT_EQ(live_buffer_count(), buffers_before);
  // A completion naming no call at all is ignored too.
  kept[0].done(999'999'999, CallbackFutureResultVoid{});
  // A slot the table leaves empty fails the call as the codec's own failure.
  std::promise<media::CodecResult<void>> refused;
  proxy->start_stream({}, [&](media::CodecResult<void> r) { refused.set_value(std::move(r)); });
  auto result = refused.get_future().get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "The callback table of ForeignAudioCodec is not registered (start_stream)");
  proxy.reset();
  audio_codec_table().store(nullptr);
}

// The engine gives a call up before the UI side answers (its wait timed out or was cancelled):
// the call is released there and then, not when an answer comes, which may be never. An answer
// that still comes is refused and its buffers freed; the engine's completion never hears it.
TEST(CallbackAnswers, ACallTheEngineGivesUpIsReleasedAtOnceAndALateAnswerIsRefused) {
  audio_codec_table().store(ScriptedTable::table());
  {
    std::lock_guard lock(ScriptedTable::mutex);
    ScriptedTable::kept.clear();
  }
  const std::size_t buffers_before = live_buffer_count();
  const std::size_t pending_before = pending_callback_count();
  ScriptedTable::drops = 0;
  auto proxy = std::make_shared<AudioCodecProxy>(7);
  std::atomic<int> answers{0};
  const auto append = [&](std::shared_ptr<runtime::CallAbandonment> abandonment) {
    proxy->append("r", Bytes(8, 1),
                  media::CodecCompletion<void>(
                      [&](media::CodecResult<void>) { ++answers; }, std::move(abandonment)));
  };

  auto never = std::make_shared<runtime::CallAbandonment>();
  auto late = std::make_shared<runtime::CallAbandonment>();
  auto answered = std::make_shared<runtime::CallAbandonment>();
  append(never);
  append(late);
  append(answered);
  std::vector<KeptCall> kept;
  {
    std::lock_guard lock(ScriptedTable::mutex);
    kept.swap(ScriptedTable::kept);
  }
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(pending_callback_count(), pending_before + 3);

  // Given up on: released at once, its drop notice called once.
  never->abandon();
  late->abandon();
  EXPECT_EQ(pending_callback_count(), pending_before + 1);
  EXPECT_EQ(ScriptedTable::drops.load(), 2);

  // The late answer carries an error buffer: refused, and the buffer freed.
  CallbackFutureResultVoid failed{};
  failed.call_status.code = 2;
  failed.call_status.error_buf = make_buffer(std::string_view("too late"));
  kept[1].done(kept[1].data, failed);

  // An answer before the engine gives up counts; giving up afterwards changes nothing.
  kept[2].done(kept[2].data, CallbackFutureResultVoid{});
  answered->abandon();
  never->abandon();

  EXPECT_EQ(answers.load(), 1);
  EXPECT_EQ(ScriptedTable::drops.load(), 3);
  EXPECT_EQ(pending_callback_count(), pending_before);
  EXPECT_EQ(live_buffer_count(), buffers_before);
  proxy.reset();
  audio_codec_table().store(nullptr);
}

}  // namespace
}  // namespace pellix::ffi
