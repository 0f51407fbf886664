/*
 * Checks, through the engine's interface, that the codec's answers and errors arrive converted.
 * engine_await() turns each callback call into a blocking one. A single stream id is taken through
 * start, a refused second start, finish and cancel, so the steps depend on their order.
 */
#include "platform/media/engine_codec_test_support.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/media/audio_test_support.h"

namespace pellix::platform::media {
namespace {

namespace k = media_keys;
using ::pellix::media::CodecResult;
using EngineConfig = ::pellix::media::EncoderConfig;
using EngineFragments = std::vector<::pellix::media::EncodedFragment>;

template <class T, class Start>
CodecResult<T> engine_await(Start&& start) {
  // Shared with the completion, so an answer that comes after the wait has timed out still finds a
  // live promise.
  auto promise = std::make_shared<std::promise<CodecResult<T>>>();
  auto future = promise->get_future();
  start([promise](CodecResult<T> result) { promise->set_value(std::move(result)); });
  if (future.wait_for(testing::kWaitLimit) != std::future_status::ready) {
    ADD_FAILURE() << "codec call did not answer";
    return std::unexpected(core::CodecError::failed("timeout"));
  }
  return future.get();
}

TEST(AudioCodecAdapter, CarriesResultsAndErrorsToTheEngine) {
  auto codec = testing::engine_audio_codec();
  const EngineConfig config{
      .request_id = "run:mix", .kind = "mix", .channels = 2, .bitrate = 128000};
  ASSERT_TRUE(engine_await<void>([&](auto done) { codec->start_stream(config, std::move(done)); }));

  const auto duplicate =
      engine_await<void>([&](auto done) { codec->start_stream(config, std::move(done)); });
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), core::CodecError::failed(localized(k::kDuplicate)));

  // An id that was never opened answers as cancelled rather than failed, and that kind must
  // survive the conversion.
  const auto unknown = engine_await<EngineFragments>(
      [&](auto done) { codec->take_fragments("other", std::move(done)); });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), core::CodecError::cancelled());

  // A stream finished before any audio still yields its initialization segment and no media.
  const auto finished =
      engine_await<EngineFragments>([&](auto done) { codec->finish("run:mix", std::move(done)); });
  ASSERT_TRUE(finished) << finished.error().text();
  ASSERT_FALSE(finished->empty());
  EXPECT_TRUE(finished->front().initialization);
  EXPECT_EQ(finished->front().sequence, 0U);
  // An end frame of 0 on the last fragment shows that finishing added no audio frames.
  EXPECT_EQ(finished->back().end_frame, 0U);

  // Cancel succeeds both for the stream already finished and for an id never started, unlike
  // take_fragments above.
  EXPECT_TRUE(engine_await<void>([&](auto done) { codec->cancel("run:mix", std::move(done)); }));
  EXPECT_TRUE(engine_await<void>([&](auto done) { codec->cancel("never", std::move(done)); }));
}

}  // namespace
}  // namespace pellix::platform::media
