/*
 * Checks API keys and builds the headers and addresses that calls to the HTTP model services
 * carry. The two key checks differ in strictness: validate_key refuses a space and non-ASCII
 * bytes, while headers refuses just the bytes that cannot stand in a header value, so "abcd efgh"
 * fails the first and passes the second. No state is kept between calls.
 */
#include "inference/http_api_headers.h"

#include "inference/coded_failure.h"

namespace pellix::inference::http_api {

namespace {

constexpr std::size_t kMinKeyBytes = 8;
constexpr std::size_t kMaxKeyBytes = 4096;

bool usable_header_value(std::string_view value) {
  for (const char c : value) {
    // Plain char may be signed: byte 0xC3 would then be -61, fall below 32 and be refused as a
    // control byte. As unsigned it is 195 and passes.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 32 && byte != '\t') || byte == 127) return false;
  }
  return true;
}

}  // namespace

std::expected<void, core::AnalysisError> validate_key(std::string_view key) {
  if (key.size() < kMinKeyBytes || key.size() > kMaxKeyBytes) {
    return std::unexpected(coded_failure(kInvalidApiKey));
  }
  for (const char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E) return std::unexpected(coded_failure(kInvalidApiKey));
  }
  return {};
}

std::expected<std::vector<HttpHeader>, core::AnalysisError> headers(
    std::string_view key, std::optional<records::Protocol> protocol) {
  if (!usable_header_value(key)) return std::unexpected(coded_failure(kInvalidApiKey));
  std::vector<HttpHeader> out;
  out.push_back({"authorization", "Bearer " + std::string(key), true});
  if (protocol == records::Protocol::messages) {
    out.push_back({"x-api-key", std::string(key), true});
    out.push_back({"anthropic-version", std::string(kAnthropicVersion), false});
  }
  return out;
}

std::string generation_address(std::string_view base, records::Protocol protocol) {
  // The chat path is the fallback for a protocol that neither test below matches.
  std::string_view path = "chat/completions";
  if (protocol == records::Protocol::messages) path = "messages";
  if (protocol == records::Protocol::responses) path = "responses";
  return std::string(base) + "/" + std::string(path);
}

std::string models_address(std::string_view base) { return std::string(base) + "/models"; }

std::string usage_address(std::string_view base) { return std::string(base) + "/usage"; }

}  // namespace pellix::inference::http_api
