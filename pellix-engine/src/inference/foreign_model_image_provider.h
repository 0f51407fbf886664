#pragma once

#include <string>
#include <string_view>

#include "inference/foreign_transcriber.h"
#include "records/plan_records.h"

namespace pellix::engine {

// The UI layer's frame store as the engine reaches it: keeping a live frame alive while AI work
// waits for it, and preparing a frame as a PNG file within a model's limits. retain_frame and
// release_frame answer at once on the calling thread; prepare and cancel answer once through
// their completion, from any thread.
class ForeignModelImageProvider {
 public:
  virtual ~ForeignModelImageProvider() = default;
  virtual AnalysisResult<void> retain_frame(std::string_view owner_id,
                                            std::string_view handle) = 0;
  virtual void release_frame(std::string_view handle) = 0;
  virtual void prepare(records::ModelImageRequest request, AnalysisCompletion<void> done) = 0;
  virtual void cancel(std::string request_id, AnalysisCompletion<void> done) = 0;
};

}  // namespace pellix::engine
