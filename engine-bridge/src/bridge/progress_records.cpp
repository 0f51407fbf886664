/*
 * Turns the engine's JSON about running AI work into the UI layer's records, and writes a progress
 * snapshot back as JSON. The decode functions pass the text and a reader to json::decode and
 * return its EngineResult; the readers nest, from snapshot to preview to block. Latency records
 * are only read. Nothing is kept between calls.
 */
#include "bridge/progress_records.h"

#include "bridge/json_transport.h"

namespace pellix::bridge {
namespace {

using json::Json;

AIJobPreview preview_from(const Json& j) {
  AIJobPreview p;
  p.job_id = json::string_at(j, "job_id");
  p.attempt_id = json::string_at(j, "attempt_id");
  p.input_version = json::string_at(j, "input_version");
  p.kind = ai_kind_from(json::required(j, "kind"));
  p.scope = summary_scope_from(json::required(j, "scope"));
  p.text = json::optional_string_at(j, "text");
  // A block that has an id but no text is kept, with its text absent.
  p.blocks = json::list_at<PreviewBlock>(j, "blocks", [](const Json& b) {
    return PreviewBlock{json::string_at(b, "block_id"), json::optional_string_at(b, "text")};
  });
  return p;
}

// The values are matched to AILatency's fields by position. The seven milestones share one type,
// so two swapped lines would still compile and put times under the wrong milestone.
AILatency latency_from(const Json& j) {
  return {json::string_at(j, "job_id"),
          json::string_at(j, "attempt_id"),
          json::optional_u64_at(j, "slot_ms"),
          json::optional_u64_at(j, "image_prepared_ms"),
          json::optional_u64_at(j, "sent_ms"),
          json::optional_u64_at(j, "provider_ready_ms"),
          json::optional_u64_at(j, "first_result_ms"),
          json::optional_u64_at(j, "first_display_ms"),
          json::optional_u64_at(j, "completed_ms")};
}

}  // namespace

AIProgressSnapshot progress_from(const Json& j) {
  AIProgressSnapshot s;
  s.revision = json::u64_at(j, "revision");
  s.previews = json::list_at<AIJobPreview>(j, "previews", preview_from);
  return s;
}

// An absent text is left out instead of being written as null. The test is for presence, so an
// empty text is still written.
Json to_json(const AIProgressSnapshot& progress) {
  Json previews = Json::array();
  for (const auto& p : progress.previews) {
    Json blocks = Json::array();
    for (const auto& b : p.blocks) {
      Json block{{"block_id", b.block_id}};
      if (b.text) block["text"] = *b.text;
      blocks.push_back(std::move(block));
    }
    Json preview{
        {"job_id", p.job_id},      {"attempt_id", p.attempt_id}, {"input_version", p.input_version},
        {"kind", to_json(p.kind)}, {"scope", to_json(p.scope)},  {"blocks", std::move(blocks)}};
    if (p.text) preview["text"] = *p.text;
    previews.push_back(std::move(preview));
  }
  return {{"revision", progress.revision}, {"previews", std::move(previews)}};
}

EngineResult<AIProgressSnapshot> decode_progress(std::string_view text) {
  return json::decode<AIProgressSnapshot>(text, progress_from);
}

// The document is itself a list, with no object around it.
EngineResult<std::vector<AILatency>> decode_latency(std::string_view text) {
  return json::decode<std::vector<AILatency>>(
      text, [](const Json& j) { return json::list_of<AILatency>(j, latency_from); });
}

}  // namespace pellix::bridge
