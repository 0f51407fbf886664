#pragma once

// The UI layer's records of the screen's AI work: a frame of a capture, the engine's requests to
// recognize its text, translate its blocks or prepare it as a model's image, and the blocks that
// answer a recognition or a translation.
// They travel as JSON with the engine's snake_case keys; an absent optional value is left out, and
// a recognition answer is a bare array of blocks.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/engine_failure.h"
#include "bridge/manual_records.h"

namespace pellix::bridge {

// With a media path the image is read from that saved file at the frame's time; without one it
// is the image the frame store holds under the frame's handle.
struct OcrRequest {
  std::string request_id;
  ScreenFrame frame;
  std::optional<std::string> media_path;
  bool operator==(const OcrRequest&) const = default;
};

// With a media path the frame is read from that file; without one it is the frame retained
// under its handle.
struct ModelImageRequest {
  std::string request_id;
  ScreenFrame frame;
  std::optional<std::string> media_path;
  std::string output_path;
  std::uint64_t maximum_bytes = 0;
  std::optional<std::uint32_t> max_dimension;  // none: no bound
  bool operator==(const ModelImageRequest&) const = default;
};

// The source language resolved for one block; absent when it could not be resolved.
struct TranslationLanguage {
  std::string block_id;
  std::optional<RecognitionLanguage> language;
  bool passthrough = false;
  bool operator==(const TranslationLanguage&) const = default;
};

struct TranslationRequest {
  std::string request_id;
  RecognitionLanguage target_language = RecognitionLanguage::japanese;
  std::vector<TextBlock> blocks;
  std::optional<std::vector<TranslationLanguage>> resolved_languages;
  bool operator==(const TranslationRequest&) const = default;
};

struct TranslatedBlock {
  std::string block_id;
  std::optional<std::string> source_text;
  std::string text;
  bool operator==(const TranslatedBlock&) const = default;
};

nlohmann::json to_json(const std::vector<TextBlock>& blocks);
// A bare array, as a translator answers; an absent source text is left out.
nlohmann::json to_json(const std::vector<TranslatedBlock>& blocks);
ScreenFrame screen_frame_from(const nlohmann::json& object);

EngineResult<OcrRequest> decode_ocr_request(std::string_view text);
EngineResult<ModelImageRequest> decode_model_image_request(std::string_view text);
EngineResult<TranslationRequest> decode_translation_request(std::string_view text);
// A bare JSON array of blocks, as a recognizer answers; one bad block fails the whole list.
EngineResult<std::vector<TextBlock>> decode_text_blocks(std::string_view text);

}  // namespace pellix::bridge
