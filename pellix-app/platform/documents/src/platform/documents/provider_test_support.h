#pragma once

#include <future>
#include <utility>

#include "inference/foreign_transcriber.h"

namespace pellix::platform::documents::testing {

// Runs one provider call and waits for its completion.
template <class T, class Call>
engine::AnalysisResult<T> await(Call&& call) {
  std::promise<engine::AnalysisResult<T>> promise;
  auto future = promise.get_future();
  std::forward<Call>(call)([&promise](engine::AnalysisResult<T> result) mutable {
    promise.set_value(std::move(result));
  });
  return future.get();
}

}  // namespace pellix::platform::documents::testing
