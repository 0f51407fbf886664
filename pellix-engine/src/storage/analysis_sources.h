#pragma once

// The concrete source an analysis request starts from (which recording, transcript, screen
// frame, saved screen media or recognized document, at which capture position), and the earlier
// recognized documents a cumulative screen summary reads as context. Both only read the library.

#include <string_view>

#include "records/plan_records.h"
#include "records/provenance_records.h"
#include "storage/queries.h"
#include "storage/storage.h"

namespace pellix::analysis {

inline constexpr std::string_view kSavedMediaHandle = "saved-media";
inline constexpr std::string_view kNoCompletedTranscriptText = "No completed transcript";
inline constexpr std::string_view kNoRecognizedTextText = "No recognized text";
inline constexpr std::string_view kHistoryDiscardedText =
    "Capture again to regenerate discarded source history";
inline constexpr std::string_view kSourceDiscardedText =
    "Original screen media and text were discarded";
inline constexpr std::string_view kRetiredFrameText = "Retired screen frame";
inline constexpr std::string_view kSourceInputUnavailable = "source_input_unavailable";
inline constexpr std::size_t kMaxFrameHandleBytes = 256;

storage::StoreResult<records::SourceSnapshot> resolve_visual_sources(
    storage::Storage& storage, const records::AnalysisRequest& request);

// Sets the plan's context to the owner's recognized documents positioned strictly before the
// plan's source (by epoch, then sequence; of two at one position the later stored), in position
// order. A plan without a cumulative summary job is left as it is.
storage::StoreResult<void> load_screen_documents(storage::Storage& storage,
                                                 records::ExecutionPlan& plan);

}  // namespace pellix::analysis
