/*
 * Turns the outcome of a callback into a call of the engine's completion. An error in the outcome
 * is converted from its wire form and passed on first; without one, the text or an empty success
 * goes through.
 */
#include "ffi/text_callbacks.h"

#include "ffi/callback_outcome.h"

namespace pellix::ffi {

// The answer's bytes are the text itself (a top-level string has no length prefix).
std::expected<std::string, core::AnalysisError> answered_text(const CallbackOutcome& outcome) {
  if (auto error = outcome_error<wire::FfiAnalysisError>(outcome)) {
    return std::unexpected(from_wire(*error));
  }
  return std::string(outcome.value.view());
}

CallbackAnswer text_handler(TextAnswer done) {
  // Read before `done` is moved into the lambda below, which leaves nothing to ask for it.
  auto abandonment = done.abandonment();
  CallbackHandler handler = [done = std::move(done)](CallbackOutcome outcome) mutable {
    done(answered_text(outcome));
  };
  return {std::move(handler), std::move(abandonment)};
}

CallbackAnswer void_handler(engine::AnalysisCompletion<void> done) {
  auto abandonment = done.abandonment();
  CallbackHandler handler = [done = std::move(done)](CallbackOutcome outcome) mutable {
    if (auto error = outcome_error<wire::FfiAnalysisError>(outcome)) {
      done(std::unexpected(from_wire(*error)));
    } else {
      done({});
    }
  };
  return {std::move(handler), std::move(abandonment)};
}

}  // namespace pellix::ffi
