/*
 * Converts the screen's requests and blocks between JSON text and records. Each decoder hands
 * json::decode a lambda that builds the whole record, so the caller gets either a complete record
 * or an error. The frame and block readers are shared by the decoders, which keeps one reading of
 * each form.
 */
#include "bridge/visual_records.h"

#include <limits>

#include "bridge/json_transport.h"

namespace pellix::bridge {

using json::Json;

Json to_json(const std::vector<TextBlock>& blocks) {
  // A document's writer already writes each block as the engine reads it.
  return to_json(TextDocument{{}, blocks}).at("blocks");
}

Json to_json(const std::vector<TranslatedBlock>& blocks) {
  // Started as an array because a default Json is null: no blocks must be written as [] and not as
  // null.
  Json out = Json::array();
  for (const auto& b : blocks) {
    Json block{{"block_id", b.block_id}};
    if (b.source_text) block["source_text"] = *b.source_text;
    block["text"] = b.text;
    out.push_back(std::move(block));
  }
  return out;
}

// The numbers are unsigned, so an epoch of -1 fails the whole request.
ScreenFrame screen_frame_from(const Json& object) {
  return {json::string_at(object, "item_id"), json::u64_at(object, "epoch"),
          json::u64_at(object, "sequence"), json::u64_at(object, "time_ns"),
          json::string_at(object, "handle")};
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
    // Passed as the limit for max_dimension, so the cast to 32 bits below cannot wrap, as
    // 4294967296 would to 0.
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

EngineResult<TranslationRequest> decode_translation_request(std::string_view text) {
  return json::decode<TranslationRequest>(text, [](const Json& j) {
    TranslationRequest r;
    r.request_id = json::string_at(j, "request_id");
    r.target_language = language_from(json::required(j, "target_language"));
    r.blocks = json::list_at<TextBlock>(j, "blocks", [](const Json& b) { return text_block_from(b); });
    // An absent list leaves nullopt, while "resolved_languages":[] gives a list that is present
    // and empty; the two stay distinct.
    if (const Json* resolved = json::optional(j, "resolved_languages")) {
      r.resolved_languages = json::list_of<TranslationLanguage>(*resolved, [](const Json& l) {
        TranslationLanguage language{json::string_at(l, "block_id"), std::nullopt,
                                     json::bool_at(l, "passthrough")};
        // Without a language the entry is kept with nullopt, so its block id and passthrough still
        // arrive.
        if (const Json* named = json::optional(l, "language")) language.language = language_from(*named);
        return language;
      });
    }
    return r;
  });
}

EngineResult<std::vector<TextBlock>> decode_text_blocks(std::string_view text) {
  return json::decode<std::vector<TextBlock>>(text, [](const Json& j) {
    // Iterating a JSON null visits nothing and iterating an object visits its values, so without
    // this check null would read as an empty list.
    if (!j.is_array()) throw json::DecodeError("expected an array of text blocks");
    std::vector<TextBlock> blocks;
    blocks.reserve(j.size());
    for (const auto& b : j) blocks.push_back(text_block_from(b));
    return blocks;
  });
}

}  // namespace pellix::bridge
