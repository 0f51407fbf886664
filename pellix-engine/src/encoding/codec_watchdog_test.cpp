/*
 * Checks guard_codec_call against a fake codec made to answer, fail or hang, and the choice of
 * deadline from a request key. Each append() builds a guard from the current codec and token and
 * runs one guarded call on a real runtime. Its result has two layers: an empty optional means the
 * coroutine did not finish in time, while the inner value is the codec's answer or the guard's
 * error. Tests therefore prepare the codec and token before they call append().
 */
#include "encoding/codec_watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "encoding/fake_audio_codec_test_support.h"
#include "runtime/runtime.h"
#include "runtime/runtime_test_support.h"

namespace pellix::encoding {
namespace {

using testing::FakeAudioCodec;
using Op = FakeAudioCodec::Op;

constexpr std::string_view kKey = "run-1:microphone";

class CodecWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = runtime::Runtime::create();
    ASSERT_TRUE(created.has_value());
    runtime_ = std::move(*created);
  }

  CodecGuard guard() {
    return CodecGuard{runtime_->executor(), codec_, token_,
                      CodecDeadlines{std::chrono::milliseconds(150), std::chrono::milliseconds(300),
                                     std::chrono::milliseconds(100)}};
  }

  // One guarded append of four bytes.
  std::optional<EngineResult<void>> append() {
    // The closure holds its own reference to the codec, so a pending call does not depend on the
    // fixture's codec_, which a test may replace.
    auto codec = codec_;
    CodecCall<void> call = [codec](media::CodecCompletion<void> done) {
      codec->append(std::string(kKey), std::vector<std::uint8_t>(4), std::move(done));
    };
    return runtime::testing::run_for(*runtime_, guarded(guard(), std::move(call)));
  }

  // The guard and the call are taken by value so that the coroutine frame owns them until the
  // awaited call ends.
  static asio::awaitable<EngineResult<void>> guarded(CodecGuard guard, CodecCall<void> call) {
    auto running = guard_codec_call<void>(guard, std::string(kKey), std::move(call));
    co_return co_await std::move(running);
  }

  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<FakeAudioCodec> codec_ = std::make_shared<FakeAudioCodec>();
  runtime::CancellationToken token_;
};

TEST_F(CodecWatchdogTest, TheCallsOwnAnswerWins) {
  auto answered = append();
  ASSERT_TRUE(answered.has_value());
  EXPECT_TRUE(answered->has_value());
  codec_->fail(Op::kAppend, "encoder broke");
  auto failed = append();
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->has_value());
  EXPECT_EQ(failed->error().text(), "Audio codec failed: encoder broke");
  // A failure is still an answer, so the guard has nothing to cancel or give up.
  EXPECT_TRUE(codec_->cancelled().empty());
  EXPECT_EQ(codec_->given_up_count(), 0);
}

TEST_F(CodecWatchdogTest, AHungCallIsCancelledAndEndsTheWay) {
  struct Case {
    const char* name;
    bool cancel_token;
    bool cancel_fails;
    std::string expected;
  };
  const Case kCases[] = {
      {"timeout", false, false,
       "Audio codec failed: 音声処理が応答しないため停止しました。保存を再試行できます。"},
      {"recording cancelled", true, false, "Audio codec cancelled"},
      {"cancel refused", false, true, "Audio codec failed: no such stream"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh codec and token keep one case's cancelled keys, injected failures and cancellation
    // out of the next.
    codec_ = std::make_shared<FakeAudioCodec>();
    token_ = runtime::CancellationToken();
    codec_->hang(Op::kAppend, true);
    // A failed cancel supplies the final error: "no such stream" takes the place of the timeout
    // text.
    if (c.cancel_fails) codec_->fail(Op::kCancel, "no such stream");
    if (c.cancel_token) token_.cancel();
    auto result = append();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().text(), c.expected);
    EXPECT_EQ(codec_->cancelled(), std::vector<std::string>{std::string(kKey)});
    EXPECT_EQ(codec_->parked_count(), 0u);  // the cancel answered the hung call
  }
}

TEST_F(CodecWatchdogTest, ACallThatNeverAnswersCostsOnlyTheGrace) {
  // Neither the call nor its cancel ever answers on their own.
  codec_->hang(Op::kAppend, false);
  // With the cancel hung too, only the guard's own limit can end the wait. Both calls stay parked,
  // hence the counts of two below.
  codec_->hang(Op::kCancel, false);
  auto result = append();
  ASSERT_TRUE(result.has_value()) << "the guard waited for a call that never returns";
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().message(), kCodecTimeoutText);
  EXPECT_EQ(codec_->parked_count(), 2u);
  // The codec heard that both were given up, so it can let them go without an answer.
  EXPECT_EQ(codec_->given_up_count(), 2);
  // Their late answers land in state the guard left behind.
  codec_->release_parked();
  EXPECT_EQ(codec_->parked_count(), 0u);
}

TEST_F(CodecWatchdogTest, AssemblyKeysGetTheLongDeadline) {
  const CodecDeadlines deadlines;
  // Both keys end in "mix", so the assemble part decides: 10 seconds without it, 300 with it.
  EXPECT_EQ(deadline_for("run:mix", deadlines), std::chrono::seconds(10));
  EXPECT_EQ(deadline_for("rec:assemble:mix", deadlines), std::chrono::seconds(300));
}

}  // namespace
}  // namespace pellix::encoding
