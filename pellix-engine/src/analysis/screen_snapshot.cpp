/*
 * Gathers what the stores, the progress tracker and the planning calls hold on one capture item
 * into a single snapshot. These are separate reads that could straddle a change, so
 * screen_snapshot notes three markers (the owner's job states, the progress revision and the
 * item's revision), lets read_once do the reading, and accepts its result only if the markers
 * still match. read_once passes each result that qualifies to one of three Picked slots, which
 * keep the latest of their kind. A mismatch leads to another attempt, while an error that either
 * function receives ends the call at once.
 */
#include "analysis/screen_snapshot.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "ai/ai_runtime.h"
#include "analysis/analysis_ops.h"
#include "analysis/analysis_service.h"
#include "storage/capture_store.h"
#include "storage/planning_store.h"
#include "storage/visual_store.h"

namespace pellix::analysis {
namespace {

using engine::EngineError;
using records::ScreenResult;

// Whether the result was made from the item's current epoch: by the source it analysed, or by
// the last screen document it read. What cannot be read counts as another epoch.
bool of_epoch(storage::Storage& storage, const ScreenResult& result, std::uint64_t epoch) {
  if (!result.provenance.source_id.empty()) {
    auto source = planning::store::load_source(storage, result.provenance.source_id);
    if (source && source->epoch == epoch) return true;
  }
  // A source of another epoch does not settle the answer: the last document can still match. With
  // neither id present the result belongs to no epoch.
  if (!result.document_ids.empty()) {
    auto document = capture::store::screen_document(storage, result.document_ids.back());
    if (document && document->epoch == epoch) return true;
  }
  return false;
}

// The latest result of one kind: made by the job created last, then the one created last, then
// the one listed last.
struct Picked {
  std::optional<ScreenResult> result;
  std::int64_t sequence = 0;

  void offer(const ScreenResult& candidate, std::int64_t candidate_sequence) {
    // With sequence 7 held, a candidate of 5 is refused, and one of 7 replaces it unless it was
    // created earlier. A full tie replaces too, which is how the last listed wins. The first
    // candidate is taken unconditionally, so the initial 0 is never compared.
    if (result && (candidate_sequence < sequence ||
                   (candidate_sequence == sequence &&
                    candidate.created_at_ms < result->created_at_ms))) {
      return;
    }
    result = candidate;
    sequence = candidate_sequence;
  }
};

std::expected<records::ScreenSnapshot, EngineError> read_once(engine::EngineState& engine,
                                                              const records::CaptureItem& item,
                                                              const PlanningCalls& planning) {
  auto& storage = *engine.storage();
  records::ScreenSnapshot snapshot;
  snapshot.item = item;
  if (item.document_id) {
    auto document = capture::store::screen_document(storage, *item.document_id);
    if (!document) return std::unexpected(std::move(document.error()));
    snapshot.document = std::move(*document);
  }
  auto results = capture::store::recent_screen_results(storage, item.id);
  if (!results) return std::unexpected(std::move(results.error()));
  Picked translation, current, cumulative;
  for (const auto& result : *results) {
    // The epoch matters only while the item's source is available; without it, results of older
    // epochs are still offered. Skipping comes before the sequence lookup, so an outdated result
    // whose job cannot be read does not fail the snapshot.
    if (item.source_available && !of_epoch(storage, result, item.epoch)) continue;
    auto sequence = planning::store::job_sequence(storage, result.job_id);
    if (!sequence) return std::unexpected(std::move(sequence.error()));
    // A result without a summary counts as a translation, and a summary of any scope but current
    // as cumulative.
    if (!result.summary) {
      translation.offer(result, *sequence);
    } else if (result.scope == records::SummaryScope::current) {
      current.offer(result, *sequence);
    } else {
      cumulative.offer(result, *sequence);
    }
  }
  snapshot.translation = std::move(translation.result);
  snapshot.current_summary = std::move(current.result);
  snapshot.cumulative_summary = std::move(cumulative.result);
  snapshot.progress = engine.progress()->snapshot(item.id);
  // Unset when the engine has no analysis service; the executions then keep their default.
  if (planning.output_actions) {
    auto executions = planning.output_actions(item.id);
    if (!executions) return std::unexpected(std::move(executions.error()));
    snapshot.executions = std::move(*executions);
  }
  return snapshot;
}

}  // namespace

std::expected<records::ScreenSnapshot, EngineError> screen_snapshot(engine::EngineState& engine,
                                                                    std::string_view item_id) {
  auto& storage = *engine.storage();
  auto* service = service_of(engine);
  const PlanningCalls planning = service == nullptr ? PlanningCalls{} : service->planning();
  // Held across all attempts until the return, so the planning calls run under it too.
  std::lock_guard admission(*engine.ai().admission());
  for (int attempt = 0; attempt < kSnapshotAttempts; ++attempt) {
    auto before = planning::store::owner_job_states(storage, item_id);
    if (!before) return std::unexpected(std::move(before.error()));
    // The markers must be taken before read_once: a change that fell between its reads and a later
    // marker would go unnoticed.
    const auto revision = engine.progress()->revision();
    auto item = capture::store::item(storage, item_id);
    if (!item) return std::unexpected(std::move(item.error()));
    auto snapshot = read_once(engine, *item, planning);
    if (!snapshot) return snapshot;
    auto after = planning::store::owner_job_states(storage, item_id);
    if (!after) return std::unexpected(std::move(after.error()));
    auto again = capture::store::item(storage, item_id);
    if (!again) return std::unexpected(std::move(again.error()));
    // One moved marker is enough to discard the attempt: a progress revision going from 41 to 42
    // forces a new read even if the stored rows stayed the same.
    if (*after == *before && again->revision == item->revision &&
        engine.progress()->revision() == revision) {
      return snapshot;
    }
  }
  return std::unexpected(EngineError::InvalidState{std::string(kSnapshotChangedText)});
}

}  // namespace pellix::analysis
