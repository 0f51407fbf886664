#include "bridge/manual_records.h"

#include <limits>

#include "bridge/json_transport.h"

namespace pellix::bridge {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kManualFileKinds[] = {"text", "markdown", "image", "pdf"};
// The engine's names of the recognition languages.
constexpr std::string_view kLanguageNames[] = {"Japanese", "English"};

ManualFileKind kind_at(const Json& object) {
  return json::enum_at<ManualFileKind>(json::required(object, "kind"), kManualFileKinds,
                                       "ManualFileKind");
}

Json candidates_json(const std::vector<LanguageCandidate>& candidates) {
  Json out = Json::array();
  for (const auto& c : candidates) out.push_back({{"language", c.language}, {"confidence", c.confidence}});
  return out;
}

Json block_json(const TextBlock& b) {
  Json out{{"id", b.id},
           {"text", b.text},
           {"rect", {{"x", b.rect.x}, {"y", b.rect.y}, {"width", b.rect.width}, {"height", b.rect.height}}},
           {"confidence", b.confidence}};
  if (b.language) out["language"] = kLanguageNames[static_cast<int>(*b.language)];
  if (b.language_evidence) {
    out["language_evidence"] = {
        {"candidates", candidates_json(b.language_evidence->candidates)},
        {"document_candidates", candidates_json(b.language_evidence->document_candidates)}};
  }
  return out;
}

}  // namespace

std::string TextDocument::plain_text() const {
  std::string out;
  for (const auto& block : blocks) out += block.text;
  return out;
}

EngineResult<ManualInspectRequest> decode_inspect_request(std::string_view text) {
  return json::decode<ManualInspectRequest>(text, [](const Json& j) {
    return ManualInspectRequest{json::string_at(j, "request_id"), json::string_at(j, "path"),
                                kind_at(j)};
  });
}

EngineResult<ManualPageRequest> decode_page_request(std::string_view text) {
  return json::decode<ManualPageRequest>(text, [](const Json& j) {
    constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
    ManualPageRequest r;
    r.request_id = json::string_at(j, "request_id");
    r.path = json::string_at(j, "path");
    r.kind = kind_at(j);
    r.page = static_cast<std::uint32_t>(json::u64_at(j, "page", kU32));
    r.recognize = json::bool_at(j, "recognize");
    r.output_path = json::optional_string_at(j, "output_path");
    r.maximum_bytes = json::u64_at(j, "maximum_bytes");
    if (auto side = json::optional_u64_at(j, "max_dimension", kU32)) {
      r.max_dimension = static_cast<std::uint32_t>(*side);
    }
    return r;
  });
}

Json to_json(const TextDocument& document) {
  Json blocks = Json::array();
  for (const auto& b : document.blocks) blocks.push_back(block_json(b));
  return {{"id", document.id}, {"blocks", std::move(blocks)}};
}

Json to_json(const std::optional<TextDocument>& page) {
  return page ? to_json(*page) : Json(nullptr);
}

Json to_json(const ManualInspectResult& result) {
  Json pages = Json::array();
  for (const auto& page : result.pages) pages.push_back(to_json(page));
  return {{"pages", std::move(pages)}};
}

}  // namespace pellix::bridge
