/*
 * Pins the key rules, the header sets and the addresses of the HTTP model services. Both key
 * checks must give the same error text, although they refuse different bytes: a tab fails
 * validate_key and passes headers.
 */
#include "inference/http_api_headers.h"

#include <string>

#include <gtest/gtest.h>

namespace pellix::inference::http_api {
namespace {

TEST(HttpApiHeaders, KeyRuleAcceptsOnlyVisibleAsciiOfBoundedLength) {
  struct Case {
    std::string key;
    bool valid;
  };
  // The lengths sit on both sides of each bound: 7 and 8, 4096 and 4097. "!~abcdefgh" holds both
  // ends of the visible range, 0x21 and 0x7E. The DEL literal is split because a hex escape takes
  // in every hex digit that follows, and "ef" would join it.
  const Case cases[] = {
      {std::string(7, 'k'), false},  {std::string(8, 'k'), true},
      {std::string(4096, 'k'), true}, {std::string(4097, 'k'), false},
      {"abcd efgh", false},           {"abcd\tefgh", false},
      {"abcd\x7f" "efgh", false},     {"!~abcdefgh", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.size());
    const auto result = validate_key(c.key);
    EXPECT_EQ(result.has_value(), c.valid);
    if (!result) {
      EXPECT_EQ(result.error().text(), "AI failed: provider_invalid_api_key");
    }
  }
}

TEST(HttpApiHeaders, MessagesSendTheKeyTwiceOthersOnce) {
  const auto messages = *headers("sk-key-123", records::Protocol::messages);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].name, "authorization");
  EXPECT_EQ(messages[0].value, "Bearer sk-key-123");
  EXPECT_TRUE(messages[0].sensitive);
  EXPECT_EQ(messages[1].name, "x-api-key");
  EXPECT_EQ(messages[1].value, "sk-key-123");
  EXPECT_TRUE(messages[1].sensitive);
  EXPECT_EQ(messages[2].name, "anthropic-version");
  EXPECT_EQ(messages[2].value, "2023-06-01");
  EXPECT_FALSE(messages[2].sensitive);
  // The empty optional stands for a call without a protocol; it gets the Bearer header alone.
  for (const auto protocol : {std::optional(records::Protocol::chat),
                              std::optional(records::Protocol::responses),
                              std::optional<records::Protocol>()}) {
    EXPECT_EQ(headers("sk-key-123", protocol)->size(), 1u);
  }
}

TEST(HttpApiHeaders, HeaderCheckRefusesControlBytesButNotTab) {
  EXPECT_TRUE(headers("with\ttab", records::Protocol::chat));
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal it would
  // end at "a" and be accepted.
  for (const std::string& key : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3),
                                 std::string("a\x7f")}) {
    const auto result = headers(key, records::Protocol::chat);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "AI failed: provider_invalid_api_key");
    // The refusal never echoes the key.
    EXPECT_EQ(result.error().text().find(key), std::string::npos);
  }
}

TEST(HttpApiHeaders, AddressesFollowTheProtocol) {
  const std::string base = "https://api.example/zen/go/v1";
  EXPECT_EQ(generation_address(base, records::Protocol::chat), base + "/chat/completions");
  EXPECT_EQ(generation_address(base, records::Protocol::messages), base + "/messages");
  EXPECT_EQ(generation_address(base, records::Protocol::responses), base + "/responses");
  EXPECT_EQ(models_address(base), base + "/models");
  EXPECT_EQ(usage_address(base), base + "/usage");
}

}  // namespace
}  // namespace pellix::inference::http_api
