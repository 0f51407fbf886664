#pragma once

// What a test of the C interface does as the UI side: buffers made and given back, and futures
// polled to their end from the test's thread.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "ffi/callback_calls.h"
#include "ffi/engine_buffers.h"
#include "ffi/handle_table.h"
#include "pellix/wire/records.h"
#include "pellix_ffi.h"

namespace pellix::ffi::testing {

using Bytes = std::vector<std::uint8_t>;

inline EngineBuffer buffer_of(const Bytes& bytes) {
  return make_buffer(std::span<const std::uint8_t>(bytes));
}
inline void drop(EngineBuffer buffer) {
  EngineCallStatus status{};
  if (buffer.data != nullptr) engine_buffer_free(buffer, &status);
}
inline void drop_status(EngineCallStatus& status) {
  drop(status.error_buf);
  status = EngineCallStatus{};
}

inline std::string text_of(EngineBuffer b) {
  return std::string(reinterpret_cast<const char*>(b.data), b.len);
}

// Answers a kept asynchronous call with a result text, or with the declared analysis error.
template <class Call>
void answer_text(const Call& call, std::string_view text) {
  call.done(call.data, CallbackFutureResultBuffer{make_buffer(text), {}});
}
template <class Call>
void answer_error(const Call& call, const wire::FfiAnalysisError& error) {
  CallbackFutureResultBuffer result{};
  result.call_status.code = 1;
  result.call_status.error_buf = buffer_of(wire::write_value(error));
  call.done(call.data, result);
}

// A UI side whose codec answers every call at once with success; enough to open an engine.
struct AtOnceCodec {
  static void free_handle(std::uint64_t) {}
  static std::uint64_t clone_handle(std::uint64_t h) { return h; }
  static void ok_void(std::uint64_t, EngineBuffer a, CallbackCompletionVoid done, std::uint64_t d,
                      CallbackDropNotice*) {
    drop(a);
    done(d, CallbackFutureResultVoid{});
  }
  static void ok_void2(std::uint64_t, EngineBuffer a, EngineBuffer b, CallbackCompletionVoid done,
                       std::uint64_t d, CallbackDropNotice*) {
    drop(a);
    drop(b);
    done(d, CallbackFutureResultVoid{});
  }
  static void ok_fragments(std::uint64_t, EngineBuffer a, CallbackCompletionBuffer done,
                           std::uint64_t d, CallbackDropNotice*) {
    drop(a);
    done(d, CallbackFutureResultBuffer{buffer_of({0, 0, 0, 0}), {}});
  }
  static void ok_u64(std::uint64_t, EngineBuffer a, CallbackCompletionU64 done, std::uint64_t d,
                     CallbackDropNotice*) {
    drop(a);
    done(d, CallbackFutureResultU64{0, {}});
  }
  static const ForeignAudioCodecVTable* table() {
    static const ForeignAudioCodecVTable t{&free_handle, &clone_handle, &ok_void,
                                           &ok_void2,    &ok_fragments, &ok_fragments,
                                           &ok_void,     &ok_u64,       &ok_void};
    return &t;
  }
};

// Polls a future to its end from this thread and completes it.
struct Drive {
  static void continuation(std::uint64_t data, std::int8_t code) {
    auto* self = reinterpret_cast<Drive*>(data);
    std::lock_guard lock(self->mutex);
    self->codes.push_back(code);
    self->changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::int8_t> codes;
  std::size_t polls = 0;

  void poll(std::uint64_t future) {
    ++polls;
    engine_future_poll_buffer(future, &continuation, reinterpret_cast<std::uint64_t>(this));
  }

  // Polls until ready; true when it became ready within the time.
  bool until_ready(std::uint64_t future) {
    for (int round = 0; round < 1000; ++round) {
      std::size_t seen;
      {
        std::lock_guard lock(mutex);
        seen = codes.size();
      }
      poll(future);
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return codes.size() > seen; })) {
        return false;
      }
      if (codes.back() == 0) return true;
    }
    return false;
  }
};

// Polls a call's future until ready, completes it into `status` and frees it; a buffer result
// comes back through `text`. False when the future did not become ready.
inline bool finish_future(std::uint64_t future, bool buffer, EngineCallStatus* status,
                          std::string* text) {
  Drive drive;
  if (!drive.until_ready(future)) return false;
  if (buffer) {
    const EngineBuffer out = engine_future_complete_buffer(future, status);
    if (out.data != nullptr) text->assign(reinterpret_cast<const char*>(out.data), out.len);
    drop(out);
    engine_future_free_buffer(future);
  } else {
    engine_future_complete_void(future, status);
    engine_future_free_void(future);
  }
  return true;
}

// What a scripted UI side received: its calls, the handles it freed and those whose drop notice
// the engine called, with the answer it gives each call as it arrives (none: the test answers
// later). Its table's functions are static, so it is one per process.
template <class Call>
class Script {
 public:
  void keep(Call call) {
    std::function<void(Call&)> now;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      now = answer_;
    }
    if (now) now(call);
  }
  void note_free(std::uint64_t handle) { add(freed_, handle); }
  void note_drop(std::uint64_t data) { add(dropped_, data); }
  void answer_with(std::function<void(Call&)> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    freed_.clear();
    dropped_.clear();
    answer_ = nullptr;
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::uint64_t> freed() {
    std::lock_guard lock(mutex_);
    return freed_;
  }
  std::vector<std::uint64_t> dropped() {
    std::lock_guard lock(mutex_);
    return dropped_;
  }

 private:
  void add(std::vector<std::uint64_t>& list, std::uint64_t value) {
    std::lock_guard lock(mutex_);
    list.push_back(value);
  }
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<std::uint64_t> freed_;
  std::vector<std::uint64_t> dropped_;
  std::function<void(Call&)> answer_;
};

// One call a scripted UI side received: its slot's name where the side tells its slots apart,
// the argument's bytes, the progress object lent with it, and how to answer it.
struct ScriptedCall {
  std::uint64_t handle = 0;
  std::string method;
  std::string argument;
  std::uint64_t progress = 0;
  CallbackCompletionBuffer done = nullptr;
  CallbackCompletionVoid done_void = nullptr;
  std::uint64_t data = 0;
};

inline constexpr char kUnnamedSlot[] = "";

// The slots of a scripted UI side: each call is kept in `script`, its argument taken and its
// drop notice asked for. `Side` (the test's own type) gives each side its own script.
template <class Side>
struct ScriptedSlots {
  static inline Script<ScriptedCall> script;

  static void note_drop(std::uint64_t data) { script.note_drop(data); }
  static void free_handle(std::uint64_t h) { script.note_free(h); }
  static std::uint64_t clone_handle(std::uint64_t h) { return h; }
  template <const char* kMethod = kUnnamedSlot>
  static void buffer_call(std::uint64_t h, EngineBuffer a, CallbackCompletionBuffer done,
                          std::uint64_t data, CallbackDropNotice* notice) {
    keep(notice, {h, kMethod, taken(a), 0, done, nullptr, data});
  }
  template <const char* kMethod = kUnnamedSlot>
  static void void_call(std::uint64_t h, EngineBuffer a, CallbackCompletionVoid done,
                        std::uint64_t data, CallbackDropNotice* notice) {
    keep(notice, {h, kMethod, taken(a), 0, nullptr, done, data});
  }
  template <const char* kMethod = kUnnamedSlot>
  static void progress_call(std::uint64_t h, EngineBuffer a, std::uint64_t progress,
                            CallbackCompletionBuffer done, std::uint64_t data,
                            CallbackDropNotice* notice) {
    keep(notice, {h, kMethod, taken(a), progress, done, nullptr, data});
  }

 private:
  static std::string taken(EngineBuffer buffer) {
    std::string text = text_of(buffer);
    drop(buffer);
    return text;
  }
  static void keep(CallbackDropNotice* notice, ScriptedCall call) {
    if (notice != nullptr) *notice = CallbackDropNotice{call.data, &note_drop};
    script.keep(std::move(call));
  }
};

// A test that fails when it leaves anything behind: a pending callback call, an object handle
// or an engine buffer.
class LeakCheckedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    buffers_before_ = live_buffer_count();
    objects_before_ = live_object_count();
  }
  void TearDown() override {
    EXPECT_EQ(pending_callback_count(), 0U);
    EXPECT_EQ(live_object_count(), objects_before_);
    EXPECT_EQ(live_buffer_count(), buffers_before_);
  }
  std::size_t buffers_before_ = 0;
  std::size_t objects_before_ = 0;
};

// A leak-checked test over one scripted UI side: the script starts empty and stops answering
// when the test ends.
template <class Call, Script<Call>& kScript>
class ScriptedTest : public LeakCheckedTest {
 protected:
  void SetUp() override {
    kScript.clear();
    LeakCheckedTest::SetUp();
  }
  void TearDown() override {
    kScript.answer_with(nullptr);
    LeakCheckedTest::TearDown();
  }
  static void answer_with(std::function<void(Call&)> f) { kScript.answer_with(std::move(f)); }
  static std::vector<Call> calls() { return kScript.calls(); }
  static std::vector<std::uint64_t> freed() { return kScript.freed(); }
  static std::vector<std::uint64_t> dropped() { return kScript.dropped(); }
};

}  // namespace pellix::ffi::testing
