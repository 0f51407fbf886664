/*
 * Turns the engine's JSON text into the UI layer's records of manual inputs, and turns document
 * answers and input updates back into JSON. Attachments and requests go through json::decode with
 * small reader functions that throw on bad input. Inputs and snapshots are first read into the
 * shared records types, and their texts are then moved into the bridge's types. The snapshot
 * decoder uses both ways, so it also catches what the small readers throw and returns it as a
 * failure. Name tables and enum casts tie the two sides together by position, so the order of
 * enumerators matters throughout.
 */
#include "bridge/manual_records.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "bridge/json_transport.h"
#include "records/codec.h"
#include "records/manual_records.h"

namespace pellix::bridge {
namespace {

using Json = nlohmann::json;

// Indexed by the enumerator's value, so the order must be that of ManualFileKind: pdf is 3 and
// names the last entry. The table serves both reading and writing, and a new kind needs its name
// at the same position.
constexpr std::string_view kManualFileKinds[] = {"text", "markdown", "image", "pdf"};

ManualFileKind kind_at(const Json& object) {
  return json::enum_at<ManualFileKind>(json::required(object, "kind"), kManualFileKinds,
                                       "ManualFileKind");
}

Json candidates_json(const std::vector<LanguageCandidate>& candidates) {
  // Starts as an array and not as a null value, so an empty list is written as [], which
  // candidates_from accepts; it would refuse null.
  Json out = Json::array();
  for (const auto& c : candidates) out.push_back({{"language", c.language}, {"confidence", c.confidence}});
  return out;
}

Json block_json(const TextBlock& b) {
  Json out{{"id", b.id},
           {"text", b.text},
           {"rect", {{"x", b.rect.x}, {"y", b.rect.y}, {"width", b.rect.width}, {"height", b.rect.height}}},
           {"confidence", b.confidence}};
  // The optional keys are added only when there is a value: english is written as "English", while
  // a block without a language gets no key at all, not a null.
  if (b.language) out["language"] = json_name(*b.language);
  if (b.language_evidence) {
    out["language_evidence"] = {
        {"candidates", candidates_json(b.language_evidence->candidates)},
        {"document_candidates", candidates_json(b.language_evidence->document_candidates)}};
  }
  return out;
}

// enum_at is given no other link between a name and its enumerator, so both tables must follow the
// order of SaveBehavior and MediaRetentionState.
constexpr std::string_view kSaveBehaviors[] = {"save", "discard", "ask"};
constexpr std::string_view kMediaStates[] = {"temporary",       "awaiting_decision", "saved",
                                             "discard_pending", "removing",          "discarded"};

Json blocks_json(const std::vector<TextBlock>& blocks) {
  Json out = Json::array();
  for (const auto& b : blocks) out.push_back(block_json(b));
  return out;
}

std::vector<LanguageCandidate> candidates_from(const Json& list) {
  // Without this check a null would pass as an empty list, because looping over a JSON null visits
  // nothing, and an object would be looped over by its values.
  if (!list.is_array()) throw json::DecodeError("language candidates must be an array");
  std::vector<LanguageCandidate> out;
  for (const Json& c : list) {
    const Json& confidence = json::required(c, "confidence");
    // Makes a wrong type fail with the key's name in the message. An integer such as 1 passes,
    // since is_number covers whole numbers as well as fractions.
    if (!confidence.is_number()) throw json::DecodeError("key \"confidence\" must be a number");
    out.push_back({json::string_at(c, "language"), confidence.get<double>()});
  }
  return out;
}

// Throws when a required key is missing or does not read; only error may be absent. It is
// therefore called through json::decode or inside the snapshot decoder's try block.
ManualAttachment attachment_from(const Json& j) {
  ManualAttachment a;
  a.id = json::string_at(j, "id");
  a.owner_id = json::string_at(j, "owner_id");
  a.name = json::string_at(j, "name");
  a.kind = kind_at(j);
  a.bytes = json::u64_at(j, "bytes");
  a.checksum = json::string_at(j, "checksum");
  a.pages = json::u32_at(j, "pages");
  a.save_behavior = json::enum_at<SaveBehavior>(json::required(j, "save_behavior"), kSaveBehaviors,
                                                "SaveBehavior");
  a.media_retention = json::enum_at<MediaRetentionState>(json::required(j, "media_retention"),
                                                         kMediaStates, "MediaRetentionState");
  a.error = json::optional_string_at(j, "error");
  return a;
}

// The decoders below convert these enums by number, and these checks stop the build if the tied
// enumerators drift apart. The remaining enumerators have to keep the same order on both sides as
// well.
static_assert(static_cast<int>(records::RecognitionLanguage::English) ==
              static_cast<int>(RecognitionLanguage::english));
static_assert(static_cast<int>(records::AIKind::summary) == static_cast<int>(AIKind::summary));

std::vector<LanguageCandidate> candidates_from_record(
    std::vector<records::LanguageCandidate>&& in) {
  std::vector<LanguageCandidate> out;
  out.reserve(in.size());
  for (auto& c : in) out.push_back({std::move(c.language), c.confidence});
  return out;
}

ManualInput input_from_record(records::ManualInput&& r) {
  // Filled by position, so the order must be that of ManualInput's fields. revision, created_at_ms
  // and updated_at_ms are all 64-bit numbers, and swapping them would still compile.
  return {std::move(r.id),          std::move(r.title), text_document_from(std::move(r.text)),
          std::move(r.attachments), r.revision,         r.created_at_ms,
          r.updated_at_ms};
}

// A small part of a snapshot, read by the reader of its JSON text as the records write it.
template <class Part, class Read>
auto read_through_json(const Part& part, Read&& read) {
  // Writes the part out and parses it again, which is affordable only for small parts. Whatever
  // the reader throws passes through, so the call has to stay inside the caller's try block.
  return read(Json::parse(records::write_json(part)));
}

}  // namespace

// Reads what block_json writes. The rectangle and the confidence are required even when they are
// zero; language and evidence may be missing, but evidence that is present must have both of its
// lists.
TextBlock text_block_from(const Json& j) {
  TextBlock b;
  b.id = json::string_at(j, "id");
  b.text = json::string_at(j, "text");
  const Json& rect = json::required(j, "rect");
  b.rect = {json::number_at(rect, "x"), json::number_at(rect, "y"), json::number_at(rect, "width"),
            json::number_at(rect, "height")};
  b.confidence = json::number_at(j, "confidence");
  if (const Json* language = json::optional(j, "language")) {
    b.language = language_from(*language);
  }
  if (const Json* evidence = json::optional(j, "language_evidence")) {
    b.language_evidence =
        LanguageEvidence{candidates_from(json::required(*evidence, "candidates")),
                         candidates_from(json::required(*evidence, "document_candidates"))};
  }
  return b;
}

TextDocument text_document_from(records::TextDocument&& document) {
  TextDocument out{std::move(document.id), {}};
  out.blocks.reserve(document.blocks.size());
  for (auto& b : document.blocks) {
    // Both optional values start empty and are filled only if the record has them, so a missing
    // language stays missing and does not turn into a default.
    TextBlock block{
        std::move(b.id), std::move(b.text), {b.rect.x, b.rect.y, b.rect.width, b.rect.height},
        b.confidence,    std::nullopt,      std::nullopt};
    if (b.language) {
      // The two enums are unrelated types, so the value crosses over by its number.
      block.language = static_cast<RecognitionLanguage>(static_cast<int>(*b.language));
    }
    if (b.language_evidence) {
      block.language_evidence = LanguageEvidence{
          candidates_from_record(std::move(b.language_evidence->candidates)),
          candidates_from_record(std::move(b.language_evidence->document_candidates))};
    }
    out.blocks.push_back(std::move(block));
  }
  return out;
}

// Indexes the table without a check, so kind must be one of the declared values, 0 to 3; image is
// 2 and gives "image". The view points at a constant and stays valid for the whole run.
std::string_view file_kind_name(ManualFileKind kind) {
  return kManualFileKinds[static_cast<std::size_t>(kind)];
}

// Inputs, their bodies up to megabytes of text each, are read as the snapshot is.
EngineResult<ManualInput> decode_manual_input(std::string_view text) {
  auto read = records::read_json<records::ManualInput>(text);
  if (!read) return std::unexpected(EngineFailure::failed(read.error().text()));
  return input_from_record(std::move(*read));
}

EngineResult<std::vector<ManualInput>> decode_manual_inputs(std::string_view text) {
  // The array is read as a whole, so a failure returns no inputs at all, while an empty array is a
  // success with an empty list.
  auto read = records::read_json<std::vector<records::ManualInput>>(text);
  if (!read) return std::unexpected(EngineFailure::failed(read.error().text()));
  std::vector<ManualInput> inputs;
  inputs.reserve(read->size());
  for (auto& input : *read) inputs.push_back(input_from_record(std::move(input)));
  return inputs;
}

// Read with the records' own reader: a draft with a long PDF attached holds megabytes of page
// texts, which a JSON tree took most of a core-second to read at every save. The documents are
// moved over as they are; the few small parts go through their own readers.
EngineResult<ManualSnapshot> decode_manual_snapshot(std::string_view text) {
  auto read = records::read_json<records::ManualSnapshot>(text);
  if (!read) return std::unexpected(EngineFailure::failed(read.error().text()));
  // Refers into read, whose larger parts are moved out below. Each part is used once, so nothing
  // is looked at after its move.
  records::ManualSnapshot& r = *read;
  try {
    ManualSnapshot s;
    s.executions = read_through_json(r.executions, [](const Json& j) {
      return json::list_of<AnalysisExecutionSnapshot>(j, execution_from);
    });
    s.input = input_from_record(std::move(r.input));
    s.draft_context = read_through_json(r.draft_context, translation_context_from);
    s.attachments = read_through_json(r.attachments, [](const Json& j) {
      return json::list_of<ManualAttachment>(j, attachment_from);
    });
    s.revisions.reserve(r.revisions.size());
    for (auto& revision : r.revisions) {
      s.revisions.push_back({std::move(revision.id), input_from_record(std::move(revision.input))});
    }
    s.pages.reserve(r.pages.size());
    for (auto& page : r.pages) {
      s.pages.push_back({std::move(page.attachment_id), page.number,
                         text_document_from(std::move(page.document))});
    }
    s.results.reserve(r.results.size());
    for (auto& result : r.results) {
      // Filled by position: the three ids are all strings, so a changed order would compile and
      // mix them up.
      s.results.push_back({std::move(result.id), std::move(result.job_id),
                           std::move(result.revision_id),
                           static_cast<AIKind>(static_cast<int>(result.kind)),
                           std::move(result.text), result.created_at_ms});
    }
    s.jobs = read_through_json(r.jobs, [](const Json& j) {
      return json::list_of<ManualJobProgress>(j, [](const Json& p) {
        // The job is an object under its own key, while the counters and the stage are read from
        // the entry around it.
        return ManualJobProgress{ai_job_from(json::required(p, "job")),
                                 json::u32_at(p, "completed_pages"), json::u32_at(p, "total_pages"),
                                 json::string_at(p, "stage")};
      });
    });
    return s;
  } catch (const std::exception& e) {
    return std::unexpected(EngineFailure::failed(e.what()));
  }
}

EngineResult<ManualAttachment> decode_manual_attachment(std::string_view text) {
  return json::decode<ManualAttachment>(text, attachment_from);
}

Json to_json(const ManualInputUpdate& update) {
  // The JSON library makes an object of a braced list whose elements are all pairs that begin with
  // a string. The attachment ids become an array of strings by its own conversion.
  return {{"revision", update.revision},
          {"title", update.title},
          {"blocks", blocks_json(update.blocks)},
          {"attachments", update.attachments},
          {"draft_context", to_json(update.draft_context)}};
}

std::string TextDocument::plain_text() const {
  std::string out;
  // No separator is put in: "Hello\n" and "world" give "Hello\nworld", while two blocks without a
  // line break run together.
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
    // Handed to the 64-bit reads as their limit so that the casts to 32 bits keep the value;
    // without a limit 4294967296 would be cut to 0.
    constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
    ManualPageRequest r;
    r.request_id = json::string_at(j, "request_id");
    r.path = json::string_at(j, "path");
    r.kind = kind_at(j);
    r.page = static_cast<std::uint32_t>(json::u64_at(j, "page", kU32));
    r.recognize = json::bool_at(j, "recognize");
    r.output_path = json::optional_string_at(j, "output_path");
    r.maximum_bytes = json::u64_at(j, "maximum_bytes");
    // Tests whether a value is there, not whether it is zero, so a given 0 is stored as a bound
    // and only a missing one leaves the field empty.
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
  // A page without text still pushes its null, which keeps later pages at their index: with text
  // on pages 1 and 3 only, the array has three entries.
  for (const auto& page : result.pages) pages.push_back(to_json(page));
  return {{"pages", std::move(pages)}};
}

}  // namespace pellix::bridge
