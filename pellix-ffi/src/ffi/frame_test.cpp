// The call frame seen from the UI side: buffers, handles, futures and the failure guard, through
// the exported functions.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ffi/call_frame.h"
#include "ffi/engine_buffers.h"
#include "ffi/engine_future.h"
#include "ffi/handle_table.h"
#include "pellix_ffi.h"

namespace pellix::ffi {
namespace {

// Calls the exported functions as the UI side does and checks the status code, the text and what
// stays alive afterwards. An error text arrives in an engine buffer of its own, so tests pass each
// failed status through this helper, which copies the text out and frees it; otherwise it would
// leak. A successful call leaves an old code standing, which is why tests that reuse a status set
// it back to 0. Buffer tests compare live_buffer_count before and after, handle tests count
// destructions, and future tests record the codes their continuations receive.
std::string status_text(EngineCallStatus& status) {
  std::string text(reinterpret_cast<const char*>(status.error_buf.data), status.error_buf.len);
  // A status of its own, so that freeing the text cannot overwrite the code the test is still
  // looking at.
  EngineCallStatus ignored{};
  engine_buffer_free(status.error_buf, &ignored);
  // Leaves no pointer to the freed text behind, so the status can be used for another call.
  status.error_buf = kEmptyBuffer;
  return text;
}

TEST(EngineBuffers, FromBytesFollowsTheRules) {
  struct Case {
    const char* name;
    EngineBytes bytes;
    std::int8_t code;
    std::string_view text;
  };
  const std::uint8_t two[] = {7, 9};
  // Null is judged together with the length: it stands for no bytes at length 0 and is an error at
  // length 1. The length is signed in the C interface, hence the case of -1.
  const Case kCases[] = {
      {"null and empty", {0, nullptr}, 0, ""},
      {"two bytes", {2, two}, 0, ""},
      {"null with a length", {1, nullptr}, 2, "Borrowed bytes were null but had a non-zero length"},
      {"negative length", {-1, two}, 2, "bytes length negative or overflowed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EngineCallStatus status{};
    EngineBuffer buffer = engine_buffer_from_bytes(c.bytes, &status);
    EXPECT_EQ(status.code, c.code);
    if (c.code == 0) {
      EXPECT_EQ(buffer.len, static_cast<std::uint64_t>(c.bytes.len));
      EXPECT_EQ(buffer.capacity, buffer.len);
      // Holds for the empty case too: a buffer made from no bytes still has an address and is
      // freed like the others.
      EXPECT_NE(buffer.data, nullptr);
      if (c.bytes.len > 0) {
        EXPECT_EQ(std::memcmp(buffer.data, c.bytes.data, buffer.len), 0);
      }
      engine_buffer_free(buffer, &status);
      EXPECT_EQ(status.code, 0);
    } else {
      // A refused call returns the zero buffer, so there is nothing to free but the text.
      EXPECT_EQ(buffer.data, nullptr);
      EXPECT_EQ(status_text(status), c.text);
    }
  }
}

TEST(EngineBuffers, RefusesABufferFreedTwiceForgedOrLongerThanItsCapacity) {
  EngineCallStatus status{};
  EngineBuffer buffer = engine_buffer_from_bytes(EngineBytes{3, reinterpret_cast<const std::uint8_t*>("abc")}, &status);
  ASSERT_EQ(status.code, 0);
  // Taken while the buffer is live, so the count includes it; it must stay the same through every
  // refusal and drop by one at the real free.
  const std::size_t live = live_buffer_count();

  EngineBuffer too_long = buffer;
  // A length of 4 against a capacity of 3, with the address and capacity both genuine, so the
  // length alone can be the reason for the refusal.
  too_long.len = buffer.capacity + 1;
  engine_buffer_free(too_long, &status);
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(status_text(status), "Invalid buffer: len exceeds capacity");
  EXPECT_EQ(live_buffer_count(), live);  // nothing was freed

  // The engine's own address with more room claimed than it has: refused, and still live.
  for (const std::uint64_t capacity : {std::uint64_t{1} << 20, std::uint64_t{1} << 62}) {
    EngineBuffer roomier = buffer;
    roomier.capacity = capacity;
    // Length and capacity are raised together, to 1048576 in the first round, so the check of one
    // against the other passes and the comparison with the real allocation has to refuse.
    roomier.len = capacity;
    engine_buffer_free(roomier, &status);
    EXPECT_EQ(status.code, 2);
    EXPECT_EQ(status_text(status), "Invalid buffer: capacity exceeds what the engine allocated");
    // Reserve must refuse what free refuses, since it would otherwise trust the claimed size when
    // moving the bytes.
    engine_buffer_reserve(roomier, 1, &status);
    EXPECT_EQ(status.code, 2);
    EXPECT_EQ(status_text(status), "Invalid buffer: capacity exceeds what the engine allocated");
    EXPECT_EQ(live_buffer_count(), live);
  }

  std::uint8_t local[4] = {};
  // Length and capacity agree here, so it is the stack address that gets refused.
  engine_buffer_free(EngineBuffer{4, 4, local}, &status);
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(status_text(status), "Invalid buffer: not made by the engine, or already freed");

  engine_buffer_free(EngineBuffer{0, 1, nullptr}, &status);
  EXPECT_EQ(status.code, 2);
  // Called for the freeing it does; the wording for a null address with a capacity is left open by
  // this test.
  status_text(status);

  // Still 2 from the refusals above; without the reset the successful free below would appear to
  // fail.
  status.code = 0;
  engine_buffer_free(buffer, &status);
  EXPECT_EQ(status.code, 0);
  engine_buffer_free(buffer, &status);
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(status_text(status), "Invalid buffer: not made by the engine, or already freed");
  EXPECT_EQ(live_buffer_count(), live - 1);
}

// Buffers made on more threads than have slots of their own, more of them alive than the
// table holds, each freed by two threads at once on other threads than made it: every one is
// freed exactly once, and the second free is refused.
TEST(EngineBuffers, TwoThreadsFreeingEachBufferAtOnceFreeItExactlyOnce) {
  constexpr int kThreads = 12;
  constexpr int kPerThread = 2000;
  const std::size_t live = live_buffer_count();
  // Sized before the threads start, so each maker appends to an inner vector of its own and no
  // lock is needed.
  std::vector<std::vector<EngineBuffer>> made(kThreads);
  {
    std::vector<std::jthread> makers;
    for (int t = 0; t < kThreads; ++t) {
      makers.emplace_back([&made, t] {
        EngineCallStatus status{};
        for (int i = 0; i < kPerThread; ++i) {
          // Lives for one turn of the loop, which is enough because the engine copies it during
          // the call.
          const std::uint8_t byte = static_cast<std::uint8_t>(i);
          made[t].push_back(engine_buffer_from_bytes(EngineBytes{1, &byte}, &status));
          ASSERT_EQ(status.code, 0);
        }
      });
    }
  }
  // The makers have joined at the end of their scope, so the count is settled: 12 times 2000, or
  // 24000 more than before.
  EXPECT_EQ(live_buffer_count(), live + kThreads * kPerThread);

  std::atomic<int> freed{0};
  std::atomic<int> refused{0};
  {
    std::vector<std::jthread> freers;
    for (int t = 0; t < 2 * kThreads; ++t) {
      // Halving pairs the threads: 0 and 1 both walk list 0, 22 and 23 both walk list 11. The
      // value is worked out at capture because t moves on while the thread runs.
      freers.emplace_back([&, list = t / 2] {
        for (const EngineBuffer& buffer : made[list]) {
          EngineCallStatus status{};
          engine_buffer_free(buffer, &status);
          if (status.code == 0) {
            ++freed;
          } else {
            ++refused;
            EXPECT_EQ(status_text(status),
                      "Invalid buffer: not made by the engine, or already freed");
          }
        }
      });
    }
  }
  // Of 48000 frees, 24000 must succeed and 24000 be refused. The totals alone could hide a buffer
  // freed twice and another not at all, but the live count below would have to agree as well.
  EXPECT_EQ(freed.load(), kThreads * kPerThread);
  EXPECT_EQ(refused.load(), kThreads * kPerThread);
  EXPECT_EQ(live_buffer_count(), live);
}

TEST(EngineBuffers, AllocOfZeroIsEmptyAndReserveKeepsTheBytes) {
  EngineCallStatus status{};
  EngineBuffer empty = engine_buffer_alloc(0, &status);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(empty.len, 0u);
  EXPECT_EQ(empty.capacity, 0u);
  // The inner buffer goes straight into reserve and is not kept, because the grown one takes its
  // place.
  EngineBuffer grown = engine_buffer_reserve(
      engine_buffer_from_bytes(EngineBytes{2, reinterpret_cast<const std::uint8_t*>("hi")}, &status),
      100, &status);
  ASSERT_EQ(status.code, 0);
  EXPECT_EQ(grown.len, 2u);
  // The 2 bytes held plus the 100 asked for; more room than that is allowed.
  EXPECT_GE(grown.capacity, 102u);
  EXPECT_EQ(std::memcmp(grown.data, "hi", 2), 0);
  engine_buffer_free(grown, &status);
  engine_buffer_free(empty, &status);
  EXPECT_EQ(status.code, 0);
  // All ones is beyond the signed 64-bit range, so this is refused and there is no buffer to free.
  engine_buffer_alloc(~0ull, &status);
  EXPECT_EQ(status.code, 2);
  status_text(status);
}

// Memory of freed buffers is kept for the next buffers of about its size: each buffer still
// holds exactly its own bytes while the one before it is live, grows with them, and a thread
// that ends gives back what it kept (the leak checker of the sanitizer build sees the rest).
TEST(EngineBuffers, MemoryThatCameBackServesLaterBuffersWithTheirOwnBytes) {
  // A buffer of size bytes of fill, then given room for grow more when that is not 0.
  struct Step {
    std::size_t size;
    char fill;
    std::uint64_t grow;
  };
  // Repeats, shrinks and grows the size from step to step so that returned memory can be taken up
  // again. 3000 grown by 5000 needs room for 8000, 1023 grown by 1 just reaches 1024, and the last
  // step is empty.
  const Step kSteps[] = {
      {4096, 'a', 0}, {4096, 'b', 0},     {3000, 'c', 5000}, {1500, 'd', 0},
      {100, 'e', 0},  {2048, 'f', 70000}, {70000, 'g', 0},   {65536, 'h', 0},
      {1024, 'i', 0}, {1023, 'j', 1},     {4096, 'k', 0},    {0, 'l', 0},
  };
  const std::size_t live = live_buffer_count();
  // Runs on a thread of its own so that the thread's end is part of the test; the join makes sure
  // it is over before the count is read.
  std::jthread([&] {
    EngineCallStatus status{};
    EngineBuffer previous = kEmptyBuffer;
    char previous_fill = 0;
    const auto holds = [](const EngineBuffer& b, char fill, std::size_t n) {
      return b.len == n &&
             std::all_of(b.data, b.data + n, [&](std::uint8_t c) { return c == fill; });
    };
    for (const Step& step : kSteps) {
      SCOPED_TRACE(step.size);
      const std::vector<std::uint8_t> bytes(step.size, static_cast<std::uint8_t>(step.fill));
      EngineBuffer made = engine_buffer_from_bytes(
          EngineBytes{static_cast<std::int32_t>(bytes.size()), bytes.data()}, &status);
      ASSERT_EQ(status.code, 0);
      if (step.grow > 0) {
        made = engine_buffer_reserve(made, step.grow, &status);
        ASSERT_EQ(status.code, 0);
        EXPECT_GE(made.capacity, step.size + step.grow);
        // Writes all the added room to show it is usable. No step fills with z, so a spill into
        // the previous buffer would show when that one is checked. The length is left alone, so
        // the step's own bytes are still what gets compared.
        std::memset(made.data + made.len, 'z', step.grow);
      }
      EXPECT_TRUE(holds(made, step.fill, step.size));
      if (previous.data != nullptr) {
        // The previous buffer was live while this one was made, so the two cannot share an
        // address.
        EXPECT_NE(previous.data, made.data);
        EXPECT_TRUE(holds(previous, previous_fill, previous.len));
        engine_buffer_free(previous, &status);
        ASSERT_EQ(status.code, 0);
        // Follows the first free with no new buffer made between: a later one might be given the
        // same address, and this call would then free it instead of being refused.
        engine_buffer_free(previous, &status);
        EXPECT_EQ(status.code, 2);
        EXPECT_EQ(status_text(status), "Invalid buffer: not made by the engine, or already freed");
        status.code = 0;
      }
      // Kept live through the next step, so two buffers overlap in time; the last one is freed
      // after the loop.
      previous = made;
      previous_fill = step.fill;
    }
    engine_buffer_free(previous, &status);
    EXPECT_EQ(status.code, 0);
  }).join();
  EXPECT_EQ(live_buffer_count(), live);
}

// Counts its own destruction. It carries the audio codec kind so that the foreignaudiocodec
// exports accept it; the counter it refers to must outlive it.
struct Counted final : Object {
  explicit Counted(std::atomic<int>& gone) : Object(ObjectKind::kAudioCodec), gone_(gone) {}
  ~Counted() override { ++gone_; }
  std::atomic<int>& gone_;
};

TEST(HandleTable, TwoClonesAndThreeFreesEndTheObjectAtTheThirdFree) {
  std::atomic<int> gone{0};
  const std::uint64_t handle = insert_object(std::make_shared<Counted>(gone));
  // Handles are even and not 0, which leaves 0 free to mean no handle and makes an odd number
  // recognisable as foreign.
  EXPECT_EQ(handle % 2, 0u);
  EXPECT_NE(handle, 0u);
  EngineCallStatus status{};
  EXPECT_EQ(engine_fn_clone_foreignaudiocodec(handle, &status), handle);
  EXPECT_EQ(engine_fn_clone_foreignaudiocodec(handle, &status), handle);
  engine_fn_free_foreignaudiocodec(handle, &status);
  engine_fn_free_foreignaudiocodec(handle, &status);
  // One reference from the insert and two from the clones make three; two frees leave one.
  EXPECT_EQ(gone, 0);
  engine_fn_free_foreignaudiocodec(handle, &status);
  EXPECT_EQ(gone, 1);
  EXPECT_EQ(status.code, 0);
  // The fourth free names a handle that is gone: refused, nothing touched.
  engine_fn_free_foreignaudiocodec(handle, &status);
  EXPECT_EQ(status.code, 2);
  status_text(status);
}

TEST(HandleTable, RefusesHandlesOfAnotherKindOddOrNeverIssued) {
  std::atomic<int> gone{0};
  const std::uint64_t handle = insert_object(std::make_shared<Counted>(gone));
  // Zero, an odd number, the live handle made odd by adding 1, the live handle with bit 40
  // flipped, and an even number that was not issued here.
  const std::uint64_t kCases[] = {0, 1, handle + 1, handle ^ (1ull << 40), 0x7ffffffe};
  for (const std::uint64_t bad : kCases) {
    EngineCallStatus status{};
    engine_fn_free_foreignaudiocodec(bad, &status);
    EXPECT_EQ(status.code, 2) << bad;
    status_text(status);
  }
  EngineCallStatus status{};
  engine_fn_free_enginehandle(handle, &status);  // right handle, wrong kind
  EXPECT_EQ(status.code, 2);
  status_text(status);
  // The refusal under the wrong kind must not have used up the reference, so the free under the
  // right kind below still succeeds and ends the object.
  EXPECT_EQ(gone, 0);
  engine_fn_free_foreignaudiocodec(handle, &status);
  EXPECT_EQ(gone, 1);
}

TEST(HandleTable, AConsumedUseKeepsTheObjectUntilItEndsAndThenGivesBothReferencesBack) {
  std::atomic<int> gone{0};
  const std::uint64_t handle = insert_object(std::make_shared<Counted>(gone));
  EngineCallStatus status{};
  // The call's own clone is what it consumes; the holder's reference is freed during the call.
  EXPECT_EQ(engine_fn_clone_foreignaudiocodec(handle, &status), handle);
  {
    // Takes over the clone's reference. With the holder's reference freed inside the scope, the
    // use alone keeps the object alive, and its end destroys it.
    const ConsumedObject use(handle, ObjectKind::kAudioCodec);
    ASSERT_TRUE(use);
    engine_fn_free_foreignaudiocodec(handle, &status);
    EXPECT_EQ(status.code, 0);
    EXPECT_EQ(gone, 0);
    EXPECT_NE(dynamic_cast<Counted*>(use.get()), nullptr);
  }
  EXPECT_EQ(gone, 1);
  engine_fn_free_foreignaudiocodec(handle, &status);
  EXPECT_EQ(status.code, 2);
  status_text(status);
  // Refused without a reference taken or given: a dead handle, another kind, a forged one.
  const std::uint64_t other = insert_object(std::make_shared<Counted>(gone));
  for (const std::uint64_t bad : {handle, other + 1, std::uint64_t{0}}) {
    EXPECT_FALSE(ConsumedObject(bad, ObjectKind::kAudioCodec));
  }
  EXPECT_FALSE(ConsumedObject(other, ObjectKind::kEngineHandle));
  EngineCallStatus freed{};
  // Holds one reference if the refused uses left the count alone. Had one been taken, this free
  // would be refused; had one been added, the object would outlive it and the count would stay at
  // 1.
  engine_fn_free_foreignaudiocodec(other, &freed);
  EXPECT_EQ(freed.code, 0);
  EXPECT_EQ(gone, 2);
}

// A future driven by hand: the work resolves when the test says so.
struct ManualFuture {
  std::uint64_t handle = 0;
  // Shared with the work, which puts its resolver here when it starts. The slot is empty until the
  // future is first polled, so a test must poll before it calls resolve.
  std::shared_ptr<std::optional<Resolver>> resolver = std::make_shared<std::optional<Resolver>>();

  explicit ManualFuture(FutureKind kind = FutureKind::buffer) {
    handle = start_future(kind, [slot = resolver](Resolver r) { *slot = r; });
  }
  void resolve(std::string_view text) { (*resolver)->resolve(lowered_text(text)); }
};

// The data word is the address of codes, so the object must stay in place and outlive the last
// continuation it is passed to.
struct Continuations {
  static void record(std::uint64_t data, std::int8_t code) {
    reinterpret_cast<std::vector<std::int8_t>*>(data)->push_back(code);
  }
  std::vector<std::int8_t> codes;
  std::uint64_t data() { return reinterpret_cast<std::uint64_t>(&codes); }
};

TEST(EngineFuture, PollsWakesAndCompletesOnce) {
  ManualFuture future;
  Continuations seen;
  engine_future_poll_buffer(future.handle, &Continuations::record, seen.data());
  EXPECT_TRUE(seen.codes.empty());
  // A second poll without a wake hands the first continuation 1.
  engine_future_poll_buffer(future.handle, &Continuations::record, seen.data());
  EXPECT_EQ(seen.codes, (std::vector<std::int8_t>{1}));
  future.resolve("done");
  // Resolving wakes the stored continuation with 1, which asks for another poll and does not hand
  // over the result; the poll that follows answers 0.
  EXPECT_EQ(seen.codes, (std::vector<std::int8_t>{1, 1}));
  engine_future_poll_buffer(future.handle, &Continuations::record, seen.data());
  EXPECT_EQ(seen.codes.back(), 0);
  EngineCallStatus status{};
  EngineBuffer result = engine_future_complete_buffer(future.handle, &status);
  EXPECT_EQ(status.code, 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(result.data), result.len), "done");
  engine_buffer_free(result, &status);
  // The first complete took the outcome, so this one reports 3 and returns the empty buffer, which
  // needs no free.
  engine_future_complete_buffer(future.handle, &status);
  EXPECT_EQ(status.code, 3);
  engine_future_free_buffer(future.handle);
  // Freed: a later poll answers ready at once and a complete is refused, never undefined.
  status.code = 0;
  engine_future_poll_buffer(future.handle, &Continuations::record, seen.data());
  EXPECT_EQ(seen.codes.back(), 0);
  engine_future_complete_buffer(future.handle, &status);
  EXPECT_EQ(status.code, 2);
  status_text(status);
}

TEST(EngineFuture, CompleteBeforeReadyIsCancelledAndCancelAnswersTheStoredContinuation) {
  {
    ManualFuture future;
    Continuations seen;
    engine_future_poll_buffer(future.handle, &Continuations::record, seen.data());
    EngineCallStatus status{};
    // Completing early gives the result up but does not answer the stored continuation; that is
    // left to the free below.
    EngineBuffer result = engine_future_complete_buffer(future.handle, &status);
    EXPECT_EQ(status.code, 3);
    EXPECT_EQ(result.data, nullptr);
    future.resolve("late");  // dropped: the future was completed already
    status.code = 0;
    engine_future_complete_buffer(future.handle, &status);
    EXPECT_EQ(status.code, 3);
    EXPECT_TRUE(seen.codes.empty());
    // Free answers the continuation still stored: a waiting UI task always resumes.
    engine_future_free_buffer(future.handle);
    EXPECT_EQ(seen.codes, (std::vector<std::int8_t>{0}));
  }
  {
    ManualFuture future;
    Continuations seen;
    engine_future_poll_buffer(future.handle, &Continuations::record, seen.data());
    engine_future_cancel_buffer(future.handle);
    EXPECT_EQ(seen.codes, (std::vector<std::int8_t>{0}));
    engine_future_poll_buffer(future.handle, &Continuations::record, seen.data());
    // After a cancel a new poll is answered 0 at once instead of being stored, and the complete
    // then reports 3.
    EXPECT_EQ(seen.codes, (std::vector<std::int8_t>{0, 0}));
    EngineCallStatus status{};
    engine_future_complete_buffer(future.handle, &status);
    EXPECT_EQ(status.code, 3);
    engine_future_free_buffer(future.handle);
  }
}

// The engine wakes a future from its own thread and the UI side frees it while the continuation
// runs: free returns only after it, so the UI side may end what the data word names.
TEST(EngineFuture, FreeReturnsOnlyOnceNoContinuationRuns) {
  // State shared by the continuation and the test thread. The mutex guards the flags, and waiting
  // on the condition releases it, so the test thread can set freed while the continuation is still
  // inside.
  struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool freed = false;
    bool ran_after_free = false;
    static void continuation(std::uint64_t data, std::int8_t) {
      auto* watch = reinterpret_cast<Watch*>(data);
      std::unique_lock lock(watch->mutex);
      watch->started = true;
      watch->changed.notify_all();
      // Gives a free that does not wait ample time to return first.
      watch->changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return watch->freed; });
      // True just when the free returned within the 200 milliseconds, that is, while this
      // continuation was still running.
      watch->ran_after_free = watch->freed;
    }
  };
  for (int round = 0; round < 3; ++round) {
    ManualFuture future;
    Watch watch;
    engine_future_poll_buffer(future.handle, &Watch::continuation,
                              reinterpret_cast<std::uint64_t>(&watch));
    std::thread engine_side([&] { future.resolve("done"); });
    {
      std::unique_lock lock(watch.mutex);
      // The free must start while the continuation is running; started any earlier, it could
      // answer the future itself and prove nothing.
      watch.changed.wait(lock, [&] { return watch.started; });
    }
    // Expected to block here until the continuation has timed out and returned. Freed is set
    // afterwards, so a free that came back early would be noticed.
    engine_future_free_buffer(future.handle);
    {
      std::lock_guard lock(watch.mutex);
      watch.freed = true;
      watch.changed.notify_all();
    }
    // Joined before the flag is read without the lock, and before watch and future go out of
    // scope.
    engine_side.join();
    EXPECT_FALSE(watch.ran_after_free);
  }
}

TEST(EngineFuture, ACompleteOfAnotherResultTypeIsRefused) {
  ManualFuture future(FutureKind::u64);
  EngineCallStatus status{};
  engine_future_complete_buffer(future.handle, &status);
  // The future was not polled either, which alone would give 3; the 2 shows that the type is
  // compared first.
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(status_text(status), "The future's result is of another type than this export completes");
  engine_future_free_u64(future.handle);
}

TEST(CallFrame, AFailureInsideTheBodyIsCodeTwoWithItsTextAndAZeroResult) {
  EngineCallStatus status{};
  const std::uint64_t result = guarded<std::uint64_t>(&status, []() -> CallResult<std::uint64_t> {
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(status_text(status), "boom");
  status.code = 0;
  // An int carries no text, so the status gets the fixed wording. Nothing thrown may cross into
  // the C caller, whatever its type.
  guarded<void>(&status, []() -> CallResult<void> { throw 42; });
  EXPECT_EQ(status.code, 2);
  EXPECT_EQ(status_text(status), "Unknown panic!");
}

TEST(ContractVersion, APlainCProgramBuiltAgainstTheHeaderAcceptsTheLibrary) {
  // The macro is a string literal joined to the redirection, so whatever the program prints as an
  // error lands in the compared output as well.
  FILE* child = popen(PELLIX_FFI_C_CALLER " 2>&1", "r");
  ASSERT_NE(child, nullptr);
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, child) != nullptr) out += buffer;
  // Called once the output is read to its end, so the program cannot be stuck on a full pipe. The
  // result is a wait status, whose exit code means something only after WIFEXITED holds.
  const int status = pclose(child);
  EXPECT_EQ(out, "accepted\n");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(engine_contract_version(), std::uint32_t{PELLIX_FFI_CONTRACT_VERSION});
}

}  // namespace
}  // namespace pellix::ffi
