#pragma once

#include <optional>
#include <string>

#include "progress/progress_update.h"

namespace pellix::progress {

// Where a provider reports one generation as it runs: the session it belongs to, whether the
// caller still wants reports (asked before each report and before a request goes out), and the
// reports themselves. Providers call it from any thread; implementations serialize themselves.
class GenerationProgressSink {
 public:
  virtual ~GenerationProgressSink() = default;
  virtual std::optional<std::string> session_id() const = 0;
  virtual bool will_send() const = 0;
  virtual void update(ProgressUpdate update) = 0;
};

}  // namespace pellix::progress
