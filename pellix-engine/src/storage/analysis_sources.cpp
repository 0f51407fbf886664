/*
 * Decides which stored input an analysis request reads and describes it as a source snapshot with
 * an id, a position (epoch, then sequence) and, where there is one, an artifact or a frame. Audio
 * and transcript requests are answered from the recording; the others go through the capture item,
 * which is checked first and then tried as recognized text, the request's own frame, the latest
 * stored source and the saved media, in that order. For plans with a cumulative summary,
 * load_screen_documents adds the earlier documents as context; it needs plan.source filled in,
 * because that position is the upper limit.
 */
#include "storage/analysis_sources.h"

#include <algorithm>
#include <map>
#include <utility>

#include "records/transcription_records.h"
#include "runtime/uuid.h"
#include "storage/capture_store.h"
#include "storage/planning_store.h"
#include "storage/recording_store.h"
#include "storage/visual_store.h"

namespace pellix::analysis {
namespace {

using engine::EngineError;
using records::ArtifactContract;
using storage::StoreResult;

// The newest transcript is the one with the highest rowid.
constexpr std::string_view kLatestTranscriptSql =
    "SELECT body FROM transcripts WHERE recording_id=?1 ORDER BY rowid DESC LIMIT 1";
constexpr std::string_view kOcrSourcePrefix = "ocr:";

template <class T>
std::unexpected<EngineError> failure(StoreResult<T>& result) {
  // Passes an error on to a caller with another result type. The result must hold an error, which
  // is moved out of it.
  return std::unexpected(std::move(result.error()));
}

StoreResult<std::string> fresh_source_id() {
  auto id = runtime::random_uuid();
  if (!id) return std::unexpected(EngineError::Storage{std::string(capture::kRandomFailedText)});
  return std::move(*id);
}

StoreResult<records::SourceSnapshot> audio_source(storage::Storage& storage,
                                                  const records::AnalysisRequest& request) {
  // Whatever the reason the recording did not load, the caller gets NotFound with the owner's id.
  if (auto recording = storage::load_recording(storage, request.owner_id); !recording) {
    return std::unexpected(EngineError::NotFound{request.owner_id});
  }
  records::SourceSnapshot source;
  // Built from the owner alone, so every request on one recording gets the same source id, for its
  // audio and its transcript alike.
  source.id = "audio:" + request.owner_id;
  source.owner_id = request.owner_id;
  source.contract = request.source;
  if (request.source == ArtifactContract::transcript) {
    auto transcript = storage.with_connection([&](database::Connection& conn) {
      return storage::store_value_if_any<std::string>(conn, kLatestTranscriptSql,
                                                      {request.owner_id});
    });
    if (!transcript) return failure(transcript);
    // No transcript yet is a state the user can meet, so it is told apart from a failed read.
    if (!*transcript) {
      return std::unexpected(EngineError::InvalidState{std::string(kNoCompletedTranscriptText)});
    }
    auto version = storage::read_record<records::TranscriptVersion>(**transcript);
    if (!version) return failure(version);
    source.artifact =
        records::ArtifactRef{version->id, request.owner_id, ArtifactContract::transcript, source.id};
  }
  return source;
}

// The source recorded for a document by the job that produced it, else "ocr:" + its id.
StoreResult<std::string> document_source_id(storage::Storage& storage,
                                            std::string_view document_id) {
  auto produced = planning::store::artifact_source_id(storage, document_id);
  if (!produced) return failure(produced);
  if (*produced) return std::move(**produced);
  return std::string(kOcrSourcePrefix) + std::string(document_id);
}

// Strictly earlier, epoch first: a document at epoch 2, sequence 9 comes before a source at epoch
// 3, sequence 1, and one at the source's own position does not.
bool before(const records::ScreenDocument& document, const records::SourceSnapshot& source) {
  return document.epoch < source.epoch ||
         (document.epoch == source.epoch && document.sequence < source.sequence);
}

}  // namespace

StoreResult<records::SourceSnapshot> resolve_visual_sources(storage::Storage& storage,
                                                            const records::AnalysisRequest& request) {
  if (request.source == ArtifactContract::audio || request.source == ArtifactContract::transcript) {
    return audio_source(storage, request);
  }
  auto item = capture::store::item(storage, request.owner_id);
  if (!item) return failure(item);
  // Comes before every choice below, so a request for text already recognized is refused as well
  // once the source is gone.
  if (capture::store::media_is_going(item->media_retention) || !item->source_available) {
    return std::unexpected(EngineError::InvalidState{std::string(kSourceDiscardedText)});
  }
  const bool cumulative = std::any_of(request.outputs.begin(), request.outputs.end(), [](const auto& o) {
    return o.contract == ArtifactContract::cumulative_summary;
  });
  // A summary over the whole history cannot be made from part of it; other outputs do not need the
  // earlier documents.
  if (cumulative && !item->history_complete) {
    return std::unexpected(EngineError::InvalidState{std::string(kHistoryDiscardedText)});
  }
  std::optional<records::ScreenDocument> document;
  // An item may name a document that has no row. That arrives as a Storage error with the no-rows
  // text and counts as having no document; any other error ends the call. The comparison relies on
  // that exact text.
  if (item->document_id) {
    auto found = capture::store::screen_document(storage, *item->document_id);
    if (found) {
      document = std::move(*found);
    } else if (!found.error().is<EngineError::Storage>() ||
               found.error().message() != database::kNoRowsText) {
      return failure(found);
    }
  }
  records::SourceSnapshot source;
  source.owner_id = item->id;
  if (request.source == ArtifactContract::ocr_document ||
      request.source == ArtifactContract::ocr_history) {
    if (!document) {
      return std::unexpected(EngineError::InvalidState{std::string(kNoRecognizedTextText)});
    }
    auto id = document_source_id(storage, document->id);
    if (!id) return failure(id);
    source.id = *id;
    source.contract = request.source;
    source.epoch = document->epoch;
    source.sequence = document->sequence;
    source.time_ns = document->time_ns;
    source.artifact = records::ArtifactRef{document->id, item->id, request.source, *id};
    return source;
  }
  // A frame sent with the request goes before anything stored, but it must belong to this item and
  // its current epoch. The handle's length is checked before it becomes part of the id.
  if (request.frame) {
    const auto& frame = *request.frame;
    if (frame.item_id != item->id || frame.epoch != item->epoch ||
        frame.handle.size() > kMaxFrameHandleBytes) {
      return std::unexpected(EngineError::InvalidInput{std::string(kRetiredFrameText)});
    }
    // Made only of the frame's own values, so the same frame resolves to the same id: item "a",
    // epoch 3, sequence 12, time 500 and handle "h" give "image:a:3:12:500:h".
    source.id = "image:" + item->id + ":" + std::to_string(frame.epoch) + ":" +
                std::to_string(frame.sequence) + ":" + std::to_string(frame.time_ns) + ":" +
                frame.handle;
    source.contract = ArtifactContract::image;
    source.epoch = frame.epoch;
    source.sequence = frame.sequence;
    source.time_ns = frame.time_ns;
    source.frame = frame;
    return source;
  }
  if (item->latest_source_id) {
    auto stored = planning::store::load_source(storage, *item->latest_source_id);
    if (!stored) return stored;
    // The stored source keeps its id and position, and only its handle is pointed at the saved
    // media. An item with both an image and a video takes this branch.
    if (item->image_path) {
      if (stored->frame) stored->frame->handle = std::string(kSavedMediaHandle);
    } else if (item->video_path && !request.force.empty()) {
      // A forced request on a video gets an id of its own, so it is a source apart from the stored
      // one; without force the stored source is returned unchanged.
      auto id = fresh_source_id();
      if (!id) return failure(id);
      stored->id = std::move(*id);
      if (stored->frame) stored->frame->handle = std::string(kSavedMediaHandle);
    }
    return stored;
  }
  if (!item->image_path && !item->video_path) {
    return std::unexpected(EngineError::Analysis{
        core::AnalysisError::failed(std::string(kSourceInputUnavailable))});
  }
  // Only saved media is left to go by, so a snapshot is made up for it. Its id is random:
  // resolving the same item again this way gives another one.
  auto id = fresh_source_id();
  if (!id) return failure(id);
  source.id = std::move(*id);
  source.contract = ArtifactContract::image;
  source.epoch = item->epoch;
  // One past the item's document, so that within one epoch the document counts as earlier: after
  // sequence 4 the source gets 5. Without a document it starts at 1, with time 0.
  source.sequence = document ? document->sequence + 1 : 1;
  source.time_ns = document ? document->time_ns : 0;
  source.frame = records::ScreenFrame{item->id, source.epoch, source.sequence, source.time_ns,
                                      std::string(kSavedMediaHandle)};
  return source;
}

StoreResult<void> load_screen_documents(storage::Storage& storage, records::ExecutionPlan& plan) {
  const bool cumulative = std::any_of(plan.jobs.begin(), plan.jobs.end(), [](const auto& job) {
    return job.output == ArtifactContract::cumulative_summary;
  });
  // Any other plan keeps the context it came with.
  if (!cumulative) return {};
  auto documents = capture::store::screen_documents(storage, plan.owner_id);
  if (!documents) return failure(documents);
  // By position; of two at one position the one stored later wins.
  std::map<std::pair<std::uint64_t, std::uint64_t>, const records::ScreenDocument*> kept;
  for (const auto& document : *documents) {
    // The map points into the list of documents, which must stay unchanged until the loop below is
    // done. The document at the source's own position is left out.
    if (before(document, plan.source)) kept[{document.epoch, document.sequence}] = &document;
  }
  std::vector<records::ArtifactRef> context;
  // The map's order puts the context in ascending epoch and sequence, oldest first.
  for (const auto& [position, document] : kept) {
    auto source_id = document_source_id(storage, document->id);
    if (!source_id) return failure(source_id);
    context.push_back(records::ArtifactRef{document->id, plan.owner_id, ArtifactContract::ocr_document,
                                           std::move(*source_id)});
  }
  // Assigned only once every source id was found, so a failure leaves the plan's context as it
  // was. With no earlier document the context becomes empty.
  plan.context = std::move(context);
  return {};
}

}  // namespace pellix::analysis
