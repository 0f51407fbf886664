#include "bridge/visual_records.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "bridge/json_transport.h"

namespace pellix::bridge {
namespace {

using Json = nlohmann::json;

// The engine writes "Japanese" and "English"; a reader takes them in any letter case.
RecognitionLanguage language_from(const Json& value) {
  if (!value.is_string()) throw json::DecodeError("RecognitionLanguage must be a string");
  std::string lower = value.get<std::string>();
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "japanese") return RecognitionLanguage::japanese;
  if (lower == "english") return RecognitionLanguage::english;
  throw json::DecodeError("unknown RecognitionLanguage value \"" + value.get<std::string>() + "\"");
}

std::vector<LanguageCandidate> candidates_from(const Json& list) {
  std::vector<LanguageCandidate> out;
  out.reserve(list.size());
  for (const auto& c : list) {
    out.push_back({json::string_at(c, "language"), json::number_at(c, "confidence")});
  }
  return out;
}

}  // namespace

Json to_json(const std::vector<TextBlock>& blocks) {
  // A document's writer already writes each block as the engine reads it.
  return to_json(TextDocument{{}, blocks}).at("blocks");
}

ScreenFrame screen_frame_from(const Json& object) {
  return {json::string_at(object, "item_id"), json::u64_at(object, "epoch"),
          json::u64_at(object, "sequence"), json::u64_at(object, "time_ns"),
          json::string_at(object, "handle")};
}

TextBlock text_block_from(const Json& object) {
  const Json& rect = json::required(object, "rect");
  TextBlock block{json::string_at(object, "id"),
                  json::string_at(object, "text"),
                  {json::number_at(rect, "x"), json::number_at(rect, "y"),
                   json::number_at(rect, "width"), json::number_at(rect, "height")},
                  json::number_at(object, "confidence"),
                  std::nullopt,
                  std::nullopt};
  if (const Json* language = json::optional(object, "language")) {
    block.language = language_from(*language);
  }
  if (const Json* evidence = json::optional(object, "language_evidence")) {
    block.language_evidence =
        LanguageEvidence{candidates_from(json::array_at(*evidence, "candidates")),
                         candidates_from(json::array_at(*evidence, "document_candidates"))};
  }
  return block;
}

EngineResult<OcrRequest> decode_ocr_request(std::string_view text) {
  return json::decode<OcrRequest>(text, [](const Json& j) {
    return OcrRequest{json::string_at(j, "request_id"),
                      screen_frame_from(json::required(j, "frame")),
                      json::optional_string_at(j, "media_path")};
  });
}

EngineResult<ModelImageRequest> decode_model_image_request(std::string_view text) {
  return json::decode<ModelImageRequest>(text, [](const Json& j) {
    constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
    ModelImageRequest r;
    r.request_id = json::string_at(j, "request_id");
    r.frame = screen_frame_from(json::required(j, "frame"));
    r.media_path = json::optional_string_at(j, "media_path");
    r.output_path = json::string_at(j, "output_path");
    r.maximum_bytes = json::u64_at(j, "maximum_bytes");
    if (auto side = json::optional_u64_at(j, "max_dimension", kU32)) {
      r.max_dimension = static_cast<std::uint32_t>(*side);
    }
    return r;
  });
}

EngineResult<std::vector<TextBlock>> decode_text_blocks(std::string_view text) {
  return json::decode<std::vector<TextBlock>>(text, [](const Json& j) {
    if (!j.is_array()) throw json::DecodeError("expected an array of text blocks");
    std::vector<TextBlock> blocks;
    blocks.reserve(j.size());
    for (const auto& b : j) blocks.push_back(text_block_from(b));
    return blocks;
  });
}

}  // namespace pellix::bridge
