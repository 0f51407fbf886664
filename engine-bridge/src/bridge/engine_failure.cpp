/*
 * Maps a failed binding call to the bridge's failure type.
 */
#include "bridge/engine_failure.h"

namespace pellix::bridge {

EngineFailure EngineFailure::from(const bindings::CallFailure<bindings::ApiError>& failure) {
  if (const auto* api = failure.declared()) {
    // Binding kinds count from 1, ours from 0: 1 becomes closed, 2 not_found, so both orders must
    // match.
    const auto kind = static_cast<EngineFailureKind>(static_cast<int>(api->kind) - 1);
    if (kind == EngineFailureKind::closed) return classified(kind, std::string(kEngineClosedText));
    return classified(kind, api->message);
  }
  return failed(failure.text());
}

}  // namespace pellix::bridge
