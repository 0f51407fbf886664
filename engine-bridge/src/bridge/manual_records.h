#pragma once

// The UI layer's records of reading imported documents: the engine's inspect and page requests
// and the text documents that answer them. They travel as JSON with the engine's snake_case keys;
// an absent optional value is left out, a page without text is null in its place.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/analysis_records.h"
#include "bridge/capture_records.h"
#include "bridge/engine_failure.h"

namespace pellix::bridge {

enum class ManualFileKind : std::uint8_t { text, markdown, image, pdf };

struct LanguageCandidate {
  std::string language;
  double confidence = 0;
  bool operator==(const LanguageCandidate&) const = default;
};

struct LanguageEvidence {
  std::vector<LanguageCandidate> candidates;           // of the block's own text
  std::vector<LanguageCandidate> document_candidates;  // of the whole document
  bool operator==(const LanguageEvidence&) const = default;
};

struct TextBlock {
  std::string id;
  std::string text;
  ScreenRect rect;
  double confidence = 0;
  std::optional<RecognitionLanguage> language;
  std::optional<LanguageEvidence> language_evidence;
  bool operator==(const TextBlock&) const = default;
};

struct TextDocument {
  std::string id;
  std::vector<TextBlock> blocks;
  bool operator==(const TextDocument&) const = default;
  // The blocks' texts joined as they are: a block that ends a line carries its line break.
  std::string plain_text() const;
};

struct ManualInspectRequest {
  std::string request_id;
  std::string path;
  ManualFileKind kind = ManualFileKind::text;
  bool operator==(const ManualInspectRequest&) const = default;
};

// One entry per page in page order: the page's text where the file holds it, none where the
// page has to be recognized.
struct ManualInspectResult {
  std::vector<std::optional<TextDocument>> pages;
  bool operator==(const ManualInspectResult&) const = default;
};

struct ManualPageRequest {
  std::string request_id;
  std::string path;
  ManualFileKind kind = ManualFileKind::text;
  std::uint32_t page = 0;  // counted from 1
  bool recognize = false;
  std::optional<std::string> output_path;  // where to write the page as a PNG, when wanted
  std::uint64_t maximum_bytes = 0;
  std::optional<std::uint32_t> max_dimension;
  bool operator==(const ManualPageRequest&) const = default;
};

EngineResult<ManualInspectRequest> decode_inspect_request(std::string_view text);
EngineResult<ManualPageRequest> decode_page_request(std::string_view text);
nlohmann::json to_json(const TextDocument& document);
nlohmann::json to_json(const ManualInspectResult& result);
// The document's object, or null.
nlohmann::json to_json(const std::optional<TextDocument>& page);

}  // namespace pellix::bridge
