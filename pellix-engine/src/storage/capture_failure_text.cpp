/*
 * Picks the text stored for a capture's error: a Failed codec error gets the prefix, an
 * Unavailable one its bare message, anything else its general text.
 */
#include "storage/capture_failure_text.h"

namespace pellix::capture::edits {

std::string failure_text(const engine::EngineError& error) {
  if (const auto* codec = error.get_if<engine::EngineError::Analysis>()) {
    using Kind = core::AnalysisError::Kind;
    if (codec->error.is(Kind::Failed)) {
      return std::string(kVideoCodecFailedPrefix) + codec->error.message();
    }
    if (codec->error.is(Kind::Unavailable)) return codec->error.message();
  }
  return error.text();
}

}  // namespace pellix::capture::edits
