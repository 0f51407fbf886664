#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors/analysis_error.h"

namespace pellix::core::testing {

// The one stand-in for a text generator (or any provider call) in the step-machine tests of the
// translation and summary flows. A test scripts the answer of each call in order (a text, an AI
// failure, or an answer computed from the request) and afterwards reads back every request the
// flow sent. A call beyond the script fails with kUnscriptedCall so a runaway loop ends the
// test instead of hanging it.
//
// Request is whatever the flow hands to its provider (a prompt step, a native request); Output
// is what the provider gives back (text by default).
template <class Request, class Output = std::string>
class ScriptedGenerator {
 public:
  using Answer = std::expected<Output, AnalysisError>;
  using Responder = std::function<Answer(const Request&)>;

  static constexpr const char* kUnscriptedCall = "fake_generator_unscripted_call";

  ScriptedGenerator& then_answer(Output output) {
    script_.push_back([output = std::move(output)](const Request&) -> Answer { return output; });
    return *this;
  }
  ScriptedGenerator& then_fail(AnalysisError error) {
    script_.push_back(
        [error = std::move(error)](const Request&) -> Answer { return std::unexpected(error); });
    return *this;
  }
  ScriptedGenerator& then_context_limit() { return then_fail(AnalysisError::context_limit()); }
  // An answer made from the request itself (e.g. echoing the ids a prompt asked for).
  ScriptedGenerator& then(Responder responder) {
    script_.push_back(std::move(responder));
    return *this;
  }
  // Answers every call beyond the script this way instead of failing it.
  ScriptedGenerator& otherwise(Responder responder) {
    fallback_ = std::move(responder);
    return *this;
  }

  Answer generate(const Request& request) {
    requests_.push_back(request);
    if (script_.empty()) {
      if (fallback_) return fallback_(request);
      return std::unexpected(AnalysisError::failed(kUnscriptedCall));
    }
    Responder next = std::move(script_.front());
    script_.pop_front();
    return next(request);
  }

  // Every request received, in call order.
  const std::vector<Request>& requests() const { return requests_; }
  std::size_t calls() const { return requests_.size(); }
  // Scripted answers not yet used; a finished test usually expects 0.
  std::size_t remaining() const { return script_.size(); }

 private:
  std::deque<Responder> script_;
  Responder fallback_;
  std::vector<Request> requests_;
};

}  // namespace pellix::core::testing
