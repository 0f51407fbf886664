// Asynchronous calls waiting on the engine hold no thread: thousands of pending subscription
// reads, an idle one, and a recording's end are settled by the engine's own runtime, which wakes
// the poller through its continuation. Counted in threads and continuation calls, not time.

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ffi/testing/process_counts.h"
#include "ffi/testing/ui_side.h"
#include "pellix/wire/records.h"
#include "pellix_ffi.h"

namespace pellix::ffi {
namespace {

using testing::AtOnceCodec;
using testing::buffer_of;
using testing::drop;
using testing::drop_status;
using testing::process_threads;

std::string this_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The continuation calls of many futures: one slot each, its address as the callback data.
class Polls {
 public:
  explicit Polls(std::size_t n) : slots_(n) {}

  struct Slot {
    Polls* owner = nullptr;
    std::atomic<int> calls{0};
    std::atomic<int> last_code{-1};
    std::string waker_thread;  // of the latest call with code 1; guarded by owner->mutex_
  };

  void poll(std::size_t i, std::uint64_t future) {
    slots_[i].owner = this;
    engine_future_poll_buffer(future, &continuation, reinterpret_cast<std::uint64_t>(&slots_[i]));
  }
  Slot& operator[](std::size_t i) { return slots_[i]; }

  // Waits until the calls of every slot add up to `total`; false after a generous while.
  bool wait_total(std::size_t total) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return total_ >= total; });
  }
  std::size_t total() {
    std::lock_guard lock(mutex_);
    return total_;
  }
  std::string waker_thread(std::size_t i) {
    std::lock_guard lock(mutex_);
    return slots_[i].waker_thread;
  }

 private:
  static void continuation(std::uint64_t data, std::int8_t code) {
    auto* slot = reinterpret_cast<Slot*>(data);
    Polls& self = *slot->owner;
    std::lock_guard lock(self.mutex_);
    slot->last_code.store(code);
    slot->calls.fetch_add(1);
    if (code == 1) slot->waker_thread = this_thread_name();
    ++self.total_;
    self.changed_.notify_all();
  }

  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t total_ = 0;  // guarded by mutex_
};

// Completes a ready `next` future, frees it and returns the event it carried.
std::optional<wire::FfiEngineEvent> complete_next(std::uint64_t future) {
  EngineCallStatus status{};
  const EngineBuffer out = engine_future_complete_buffer(future, &status);
  engine_future_free_buffer(future);
  EXPECT_EQ(status.code, 0);
  drop_status(status);
  auto event = wire::read_value<std::optional<wire::FfiEngineEvent>>(out.data, out.len,
                                                                     wire::Side::kUi, nullptr);
  drop(out);
  EXPECT_TRUE(event.has_value());
  return event ? *event : std::nullopt;
}

class PendingFutures : public testing::LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    register_callback_vtable_foreignaudiocodec(AtOnceCodec::table());
    char name[] = "/tmp/pellix-ffi-async-XXXXXX";
    dir_ = mkdtemp(name);
    EngineCallStatus status{};
    const wire::FfiEngineConfig config{dir_.string(), wire::FfiAppEnvironment::Dev};
    const std::optional<wire::CallbackHandle> none;
    engine_ = engine_fn_constructor_enginehandle_new(buffer_of(wire::write_value(config)), 1,
                                                     buffer_of(wire::write_value(none)),
                                                     buffer_of(wire::write_value(none)), &status);
    ASSERT_EQ(status.code, 0);
  }
  void TearDown() override {
    if (engine_ != 0) {
      shut_down();
      EngineCallStatus status{};
      engine_fn_free_enginehandle(engine_, &status);
    }
    std::filesystem::remove_all(dir_);
    // The engine's last references go with the runtime's teardown, on its own threads.
    for (int i = 0; i < 500 && live_object_count() != objects_before_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    LeakCheckedTest::TearDown();
  }
  std::uint64_t self() {
    EngineCallStatus status{};
    return engine_fn_clone_enginehandle(engine_, &status);
  }
  void shut_down() {
    if (std::exchange(shut_down_, true)) return;
    EngineCallStatus status{};
    ASSERT_TRUE(testing::finish_future(engine_fn_method_enginehandle_shutdown(self()), false,
                                       &status, nullptr));
    EXPECT_EQ(status.code, 0);
  }
  // A change the engine announces to every subscription.
  void announce_a_recording() {
    EngineCallStatus status{};
    const std::string title = "announced";
    drop(engine_fn_method_enginehandle_create_recording(
        self(), buffer_of(testing::Bytes(title.begin(), title.end())), &status));
    ASSERT_EQ(status.code, 0);
  }

  std::filesystem::path dir_;
  std::uint64_t engine_ = 0;
  bool shut_down_ = false;
};

TEST_F(PendingFutures, TwoThousandWaitingNextCallsHoldNoThreadAndOneEventWakesEachOnce) {
  constexpr std::size_t kSubscriptions = 2000;
  EngineCallStatus status{};
  std::vector<std::uint64_t> subscriptions;
  std::vector<std::uint64_t> futures;
  for (std::size_t i = 0; i < kSubscriptions; ++i) {
    subscriptions.push_back(engine_fn_method_enginehandle_subscribe(self(), &status));
    futures.push_back(engine_fn_method_enginesubscription_next(
        engine_fn_clone_enginesubscription(subscriptions.back(), &status)));
  }
  ASSERT_EQ(status.code, 0);
  const std::size_t threads_before = process_threads();
  Polls polls(kSubscriptions);
  for (std::size_t i = 0; i < kSubscriptions; ++i) polls.poll(i, futures[i]);
  // Nothing came: every future waits, and none of them took a thread to do it.
  EXPECT_EQ(polls.total(), 0U);
  EXPECT_LE(process_threads(), threads_before + 1);

  // Every fourth is given up while it waits: its stored continuation is answered ready, once.
  std::size_t given_up = 0;
  for (std::size_t i = 0; i < kSubscriptions; i += 4, ++given_up) {
    engine_future_free_buffer(futures[i]);
    futures[i] = 0;
  }
  ASSERT_TRUE(polls.wait_total(given_up));
  announce_a_recording();
  ASSERT_TRUE(polls.wait_total(kSubscriptions)) << polls.total();
  for (std::size_t i = 0; i < kSubscriptions; ++i) {
    ASSERT_EQ(polls[i].calls.load(), 1) << i;
    if (futures[i] == 0) {
      EXPECT_EQ(polls[i].last_code.load(), 0);
      continue;
    }
    // Woken by the announcement; polled again, the event is there.
    ASSERT_EQ(polls[i].last_code.load(), 1);
    polls.poll(i, futures[i]);
    ASSERT_EQ(polls[i].last_code.load(), 0);
    EXPECT_TRUE(complete_next(futures[i]).has_value());
  }
  EXPECT_LE(process_threads(), threads_before + 1);
  // The shutdown ends every subscription: what is left to read comes first, then the end.
  shut_down();
  for (std::uint64_t subscription : subscriptions) {
    std::optional<wire::FfiEngineEvent> event;
    int events = 0;
    do {
      const std::uint64_t future = engine_fn_method_enginesubscription_next(
          engine_fn_clone_enginesubscription(subscription, &status));
      testing::Drive drive;
      ASSERT_TRUE(drive.until_ready(future));
      event = complete_next(future);
    } while (event && ++events < 16);
    EXPECT_FALSE(event.has_value());
    engine_fn_free_enginesubscription(subscription, &status);
  }
}

TEST_F(PendingFutures, AnIdleSubscriptionIsNeverWokenUntilItIsClosed) {
  EngineCallStatus status{};
  const std::uint64_t subscription = engine_fn_method_enginehandle_subscribe(self(), &status);
  const std::uint64_t future = engine_fn_method_enginesubscription_next(
      engine_fn_clone_enginesubscription(subscription, &status));
  const std::size_t threads_before = process_threads();
  Polls polls(1);
  polls.poll(0, future);
  // A while with nothing to deliver: not one wake-up reaches the poller, and no thread waits.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(polls.total(), 0U);
  EXPECT_EQ(process_threads(), threads_before);
  engine_fn_method_enginesubscription_close(
      engine_fn_clone_enginesubscription(subscription, &status), &status);
  ASSERT_TRUE(polls.wait_total(1));
  EXPECT_EQ(polls[0].last_code.load(), 1);
  polls.poll(0, future);
  ASSERT_EQ(polls[0].last_code.load(), 0);
  EXPECT_FALSE(complete_next(future).has_value());
  engine_fn_free_enginesubscription(subscription, &status);
}

TEST_F(PendingFutures, TheEndOfARecordingsInputIsAnsweredByTheEngineRuntime) {
  EngineCallStatus status{};
  const std::string title = "finished";
  const EngineBuffer created = engine_fn_method_enginehandle_create_recording(
      self(), buffer_of(testing::Bytes(title.begin(), title.end())), &status);
  ASSERT_EQ(status.code, 0);
  auto snapshot = wire::read_value<wire::FfiRecordingSnapshot>(created.data, created.len,
                                                               wire::Side::kUi, nullptr);
  drop(created);
  ASSERT_TRUE(snapshot.has_value());
  const std::uint64_t future = engine_fn_method_enginehandle_finish_input(
      self(), buffer_of(testing::Bytes(snapshot->id.begin(), snapshot->id.end())), 0);
  Polls polls(1);
  polls.poll(0, future);
  ASSERT_TRUE(polls.wait_total(1));
  if (polls[0].last_code.load() == 1) {
    EXPECT_EQ(polls.waker_thread(0), "pellix-engine");
    polls.poll(0, future);
  }
  ASSERT_EQ(polls[0].last_code.load(), 0);
  const EngineBuffer out = engine_future_complete_buffer(future, &status);
  engine_future_free_buffer(future);
  EXPECT_EQ(status.code, 0) << testing::text_of(status.error_buf);
  drop_status(status);
  auto finished =
      wire::read_value<wire::FfiRecordingSnapshot>(out.data, out.len, wire::Side::kUi, nullptr);
  drop(out);
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->id, snapshot->id);
}

}  // namespace
}  // namespace pellix::ffi
