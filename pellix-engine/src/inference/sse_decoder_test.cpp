/*
 * Feeds the event framer byte streams in chosen pieces and compares the payloads or the failure
 * code that come out. One decoder runs across the pieces of a stream, so a line or a character cut
 * between two pieces has to survive in its state. The tests vary where the cuts fall, how lines
 * are written, and how close frames come to the limit.
 */
#include "inference/sse_decoder.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pellix::inference::wire {
namespace {

using Events = std::vector<std::string>;

// Feeds the stream in the given pieces; the failure's code, or the events.
std::variant<Events, std::string> feed(const std::vector<std::string_view>& pieces) {
  Sse sse;
  Events all;
  for (const auto piece : pieces) {
    auto events = sse.push(piece);
    // Events gathered from earlier pieces are dropped here, so a failing stream is compared by its
    // code alone.
    if (!events) return events.error().message();
    all.insert(all.end(), events->begin(), events->end());
  }
  return all;
}

Events events_of(std::string_view stream) { return std::get<Events>(feed({stream})); }

TEST(SseDecoder, FramesAlikeAtEveryByteBoundary) {
  // A payload with a three-byte character and the two-byte one, several line endings, comments.
  const std::string stream =
      ": keep-alive\r\nevent: message\ndata: {\"t\":\"\xe3\x81\x82\xc3\xa9\"}\r\r\n\r\n"
      "id: 7\ndata:first\ndata: second\n\ndata: [DONE]\n\n";
  const Events expected = {"{\"t\":\"\xe3\x81\x82\xc3\xa9\"}", "first\nsecond", "[DONE]"};
  ASSERT_EQ(events_of(stream), expected);
  // Tries every first cut a, with the second cut b moving on 7 bytes at a time, which keeps the
  // number of pairs down. Empty pieces come up too, as when a is 0 or b equals a.
  for (std::size_t a = 0; a <= stream.size(); ++a) {
    for (std::size_t b = a; b <= stream.size(); b += 7) {
      const std::string_view s(stream);
      EXPECT_EQ(std::get<Events>(feed({s.substr(0, a), s.substr(a, b - a), s.substr(b)})), expected)
          << a << " " << b;
    }
  }
  Events one_by_one;
  Sse sse;
  for (const char c : stream) {
    auto events = sse.push(std::string_view(&c, 1));
    ASSERT_TRUE(events);
    one_by_one.insert(one_by_one.end(), events->begin(), events->end());
  }
  EXPECT_EQ(one_by_one, expected);
}

TEST(SseDecoder, ReadsDataLinesByTheFieldRules) {
  struct Case {
    std::string_view stream;
    Events expected;
  };
  // A blank line sends nothing when no data was gathered, so "data:" alone gives no event, and an
  // event without its closing blank line stays in the decoder.
  const Case cases[] = {
      {"data:x\n\n", {"x"}},
      {"data: x\n\n", {"x"}},
      {"data:  x\n\n", {" x"}},
      {"data: x\r\n\r\n", {"x"}},
      {"data: x\r\r\r\n\n", {"x"}},
      {"data: a\rb\n\n", {"a\rb"}},
      {"data:\n\n", {}},
      {"data\n\n", {}},
      {"data: x\n", {}},
      {"data: a\ndata: b\n\n", {"a\nb"}},
      {"retry: 5\nevent: x\n: c\n\n", {}},
      {"DATA: x\n\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    EXPECT_EQ(events_of(c.stream), c.expected);
  }
}

TEST(SseDecoder, RefusesOversizeFramesAndBadText) {
  // Exactly 1048576 bytes with the 6 of "data: ", so one more byte is over the limit.
  const std::string at_limit = "data: " + std::string(kMaxFrameBytes - 6, 'a');
  EXPECT_EQ(std::get<Events>(feed({at_limit, "\n\n"})).at(0).size(), kMaxFrameBytes - 6);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string expected;
  };
  // The joined case fails by one byte: 524288 + 1 for the joining line feed + 524288 = 1048577,
  // though each line fits alone.
  const Case cases[] = {
      {"line over the limit, no LF yet", {at_limit + "a"}, "provider_frame_too_large"},
      {"line over the limit, split", {at_limit, "a\n"}, "provider_frame_too_large"},
      {"line over the limit, one chunk", {at_limit + "a\n"}, "provider_frame_too_large"},
      {"joined data over the limit",
       {"data: " + std::string(kMaxFrameBytes / 2, 'a') + "\ndata: " +
        std::string(kMaxFrameBytes / 2, 'b') + "\n"},
       "provider_frame_too_large"},
      {"invalid UTF-8", {"data: ok\n\ndata: \xff\n\n"}, "provider_invalid_utf8"},
      {"cut character completed wrongly", {"data: \xe3\x81", "x\n"}, "provider_invalid_utf8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string_view> views(c.pieces.begin(), c.pieces.end());
    const auto result = feed(views);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), c.expected);
  }
}

}  // namespace
}  // namespace pellix::inference::wire
