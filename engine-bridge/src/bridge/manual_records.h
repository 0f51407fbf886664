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
#include "bridge/pipeline_records.h"
#include "records/text_records.h"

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

// --- Manual inputs as the engine keeps them --------------------------------------------------

struct ManualInput {
  std::string id;
  std::string title;
  TextDocument text;
  std::vector<std::string> attachments;  // the ids of its attachments
  std::uint64_t revision = 0;            // raised by one with every accepted update
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  bool operator==(const ManualInput&) const = default;
};

// The editor's new content of an input; refused as "manual_draft_conflict" unless `revision`
// is the stored one.
struct ManualInputUpdate {
  std::uint64_t revision = 0;
  std::string title;
  std::vector<TextBlock> blocks;
  std::vector<std::string> attachments;
  TranslationContext draft_context;
  bool operator==(const ManualInputUpdate&) const = default;
};

struct ManualAttachment {
  std::string id;
  std::string owner_id;
  std::string name;
  ManualFileKind kind = ManualFileKind::text;
  std::uint64_t bytes = 0;
  std::string checksum;
  std::uint32_t pages = 0;
  SaveBehavior save_behavior = SaveBehavior::ask;
  MediaRetentionState media_retention = MediaRetentionState::temporary;
  std::optional<std::string> error;  // why the import failed
  bool operator==(const ManualAttachment&) const = default;
};

struct ManualRevision {
  std::string id;
  ManualInput input;
  bool operator==(const ManualRevision&) const = default;
};

struct ManualResult {
  std::string id;
  std::string job_id;
  std::string revision_id;
  AIKind kind = AIKind::translation;
  std::string text;
  std::uint64_t created_at_ms = 0;
  bool operator==(const ManualResult&) const = default;
};

struct ManualPage {
  std::string attachment_id;
  std::uint32_t number = 0;
  TextDocument document;
  bool operator==(const ManualPage&) const = default;
};

struct ManualJobProgress {
  AIJob job;
  std::uint32_t completed_pages = 0;
  std::uint32_t total_pages = 0;
  std::string stage;  // the engine's name of the job's step
  bool operator==(const ManualJobProgress&) const = default;
};

struct ManualSnapshot {
  std::vector<AnalysisExecutionSnapshot> executions;
  ManualInput input;
  TranslationContext draft_context;
  std::vector<ManualAttachment> attachments;
  std::vector<ManualRevision> revisions;
  std::vector<ManualPage> pages;
  std::vector<ManualResult> results;
  std::vector<ManualJobProgress> jobs;
  bool operator==(const ManualSnapshot&) const = default;
};

std::string_view file_kind_name(ManualFileKind kind);
EngineResult<ManualInput> decode_manual_input(std::string_view text);
EngineResult<std::vector<ManualInput>> decode_manual_inputs(std::string_view text);
EngineResult<ManualSnapshot> decode_manual_snapshot(std::string_view text);
EngineResult<ManualAttachment> decode_manual_attachment(std::string_view text);
nlohmann::json to_json(const ManualInputUpdate& update);
// One block as the engine writes it, its language read in any letter case; throws
// json::DecodeError when it does not read.
TextBlock text_block_from(const nlohmann::json& object);
// The shared record's document as the UI layer holds it, its texts moved over.
TextDocument text_document_from(records::TextDocument&& document);

EngineResult<ManualInspectRequest> decode_inspect_request(std::string_view text);
EngineResult<ManualPageRequest> decode_page_request(std::string_view text);
nlohmann::json to_json(const TextDocument& document);
nlohmann::json to_json(const ManualInspectResult& result);
// The document's object, or null.
nlohmann::json to_json(const std::optional<TextDocument>& page);

}  // namespace pellix::bridge
