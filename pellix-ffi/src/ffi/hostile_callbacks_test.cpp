// Callbacks the UI side answers late, never or twice: each call is handled once, one the engine
// gives up is released at once, and every answer given twice is ignored without a leak. Runs under
// ASan, UBSan and TSan.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "ffi/callback_calls.h"
#include "ffi/codec_proxies.h"
#include "ffi/engine_buffers.h"
#include "ffi/handle_table.h"
#include "ffi/testing/hostile_engine.h"
#include "ffi/testing/ui_side.h"
#include "pellix_ffi.h"

namespace pellix::ffi::testing {
namespace {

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
}  // namespace pellix::ffi::testing
