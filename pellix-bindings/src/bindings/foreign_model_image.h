#pragma once

// The model image provider interface as the UI side implements it: the screen capture's frame
// store (a frame kept alive while the engine's AI work waits for it) and the preparation of a
// frame as an image for a model. retain_frame and release_frame answer at once, on the engine
// thread that calls them, and must not wait for the engine; prepare and cancel answer through
// their Reply, from any thread. Requests are JSON texts the implementation reads itself.

#include <expected>
#include <string>

#include "bindings/callback_reply.h"
#include "pellix/wire/records.h"

namespace pellix::bindings {

class ForeignModelImageProvider {
 public:
  static constexpr const char* kName = "ForeignModelImageProvider";
  template <class T>
  using R = Reply<T, wire::FfiAnalysisError>;

  virtual ~ForeignModelImageProvider() = default;
  virtual std::expected<void, wire::FfiAnalysisError> retain_frame(std::string owner_id,
                                                                   std::string handle) = 0;
  virtual void release_frame(std::string handle) = 0;
  virtual void prepare(std::string request_json, R<void> reply) = 0;
  virtual void cancel(std::string request_id, R<void> reply) = 0;
};

}  // namespace pellix::bindings
