/*
 * The fakes share one pattern: a call is recorded under the mutex, then the responder and the
 * completion run with the mutex released, so either may call back into the fake without deadlock.
 * Accessors return copies of the records, which a test can inspect while calls go on. The
 * recognizer alone can leave a call open, by parking its completion in the holder below.
 * Responders are read without the lock, so a test sets them before calls start.
 */
#pragma once

// Fakes of the UI layer's on-device services for the engine's tests: a summarizer, a text
// recognizer, a translator and a model image provider. Each answers from a scripted responder
// (on the calling thread) unless it is told to hold its calls, records every call and cancel,
// and is thread-safe.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "inference/foreign_model_image_provider.h"
#include "inference/foreign_summarizer.h"
#include "inference/foreign_text_recognizer.h"
#include "inference/foreign_translator.h"

namespace pellix::inference::testing {

// Holds completions of one kind until the test answers them or a cancel of their id ends them.
template <class T>
class HeldCalls {
 public:
  using Done = engine::AnalysisCompletion<T>;
  // Calls with the same id are kept side by side, as the container is a multimap. Each answer ends
  // one of them, so two held calls of one id need two answers.
  void add(std::string id, Done done) {
    std::lock_guard lock(mutex_);
    held_.emplace(std::move(id), std::move(done));
  }
  // Answers the held call of `id` (false when none is held).
  bool answer(const std::string& id, engine::AnalysisResult<T> result) {
    Done done;
    {
      std::lock_guard lock(mutex_);
      auto found = held_.find(id);
      if (found == held_.end()) return false;
      // The completion is moved out and its entry erased under the lock, so two racing answers
      // cannot both run it. It runs after the lock is released because it may add or answer
      // another call, and the mutex is not recursive.
      done = std::move(found->second);
      held_.erase(found);
    }
    done(std::move(result));
    return true;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::multimap<std::string, Done> held_;
};

class FakeSummarizer : public engine::ForeignSummarizer {
 public:
  std::function<engine::AnalysisResult<std::string>(const engine::SummaryRequest&)> respond =
      [](const engine::SummaryRequest&) { return std::string("on-device summary"); };

  void summarize(engine::SummaryRequest request,
                 engine::AnalysisCompletion<std::string> done) override {
    {
      std::lock_guard lock(mutex_);
      // Stored as a copy because the responder still reads the request after the lock is released.
      requests_.push_back(request);
    }
    done(respond(request));
  }
  // Only records the id and reports success: summarize has already run its completion by the time
  // it returns, so there is nothing left to end.
  void cancel(std::string request_id, engine::AnalysisCompletion<void> done) override {
    {
      std::lock_guard lock(mutex_);
      cancels_.push_back(std::move(request_id));
    }
    done({});
  }
  std::vector<engine::SummaryRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> cancels() const {
    std::lock_guard lock(mutex_);
    return cancels_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<engine::SummaryRequest> requests_;
  std::vector<std::string> cancels_;
};

class FakeRecognizer : public engine::ForeignTextRecognizer {
 public:
  using Blocks = std::vector<records::TextBlock>;
  // Answers every request; nullopt holds the call until answer() or a cancel of its id.
  std::function<std::optional<engine::AnalysisResult<Blocks>>(const records::OcrRequest&)> respond;

  void recognize(records::OcrRequest request, engine::AnalysisCompletion<Blocks> done) override {
    std::optional<engine::AnalysisResult<Blocks>> answer;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    // With no responder set, the answer stays empty and the call is held, so holding is the
    // default here. A responder can also choose per request, returning a result for some and
    // nullopt for others.
    if (respond) answer = respond(request);
    if (answer) {
      done(std::move(*answer));
    } else {
      held_.add(request.request_id, std::move(done));
    }
  }
  void cancel(std::string request_id, engine::AnalysisCompletion<void> done) override {
    {
      std::lock_guard lock(mutex_);
      cancels_.push_back(request_id);
    }
    // The held recognition ends as cancelled before the cancel itself is answered, and this
    // happens even when fail_cancels has set a failure. If the id is not held, because it was
    // answered earlier or never sent, the false result is ignored and the cancel still completes.
    held_.answer(request_id, std::unexpected(core::AnalysisError::cancelled()));
    std::optional<core::AnalysisError> failure;
    {
      std::lock_guard lock(mutex_);
      failure = cancel_failure;
    }
    if (failure) {
      done(std::unexpected(*failure));
    } else {
      done({});
    }
  }
  bool answer(const std::string& id, engine::AnalysisResult<Blocks> result) {
    return held_.answer(id, std::move(result));
  }
  std::size_t held() const { return held_.size(); }
  std::vector<records::OcrRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> cancels() const {
    std::lock_guard lock(mutex_);
    return cancels_;
  }
  // The failure applies to every later cancel until it is replaced; passing nullopt makes cancels
  // succeed again.
  void fail_cancels(std::optional<core::AnalysisError> failure) {
    std::lock_guard lock(mutex_);
    cancel_failure = std::move(failure);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<records::OcrRequest> requests_;
  std::vector<std::string> cancels_;
  std::optional<core::AnalysisError> cancel_failure;
  HeldCalls<Blocks> held_;
};

class FakeTranslator : public engine::ForeignTranslator {
 public:
  using Blocks = std::vector<records::TranslatedBlock>;
  // Default: every block translated as "[target] " + its text.
  std::function<engine::AnalysisResult<Blocks>(const records::TranslationRequest&)> respond =
      [](const records::TranslationRequest& request) {
        // Blocks keep their order and ids, and the source text travels along with the translation:
        // a block with id "b1" and text "hola" becomes {"b1", "hola", "[tr] hola"}. An empty
        // request gives an empty, successful result.
        Blocks blocks;
        for (const auto& block : request.blocks) {
          blocks.push_back({block.id, block.text, "[tr] " + block.text});
        }
        return engine::AnalysisResult<Blocks>(std::move(blocks));
      };

  void translate(records::TranslationRequest request,
                 engine::AnalysisCompletion<Blocks> done) override {
    record(request);
    done(respond(request));
  }
  void translate_with_progress(records::TranslationRequest request,
                               std::shared_ptr<progress::GenerationProgressSink> progress,
                               engine::AnalysisCompletion<Blocks> done) override {
    record(request);
    auto answer = respond(request);
    // Progress needs both a successful answer and a sink. One update goes out per block, in order
    // and on the calling thread, and all of them precede the completion: three blocks give three
    // updates, then done. A failed answer reaches the completion with no progress before it.
    if (answer && progress) {
      for (const auto& block : *answer) {
        progress->update(progress::ProgressUpdate{
            progress::ProgressUpdate::Translation{block.block_id, block.text}});
      }
    }
    done(std::move(answer));
  }
  void cancel(std::string request_id, engine::AnalysisCompletion<void> done) override {
    {
      std::lock_guard lock(mutex_);
      cancels_.push_back(std::move(request_id));
    }
    done({});
  }
  std::vector<records::TranslationRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> cancels() const {
    std::lock_guard lock(mutex_);
    return cancels_;
  }

 private:
  // Both translate entry points log here, so requests() shows them in one sequence without telling
  // which was used.
  void record(const records::TranslationRequest& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  mutable std::mutex mutex_;
  std::vector<records::TranslationRequest> requests_;
  std::vector<std::string> cancels_;
};

class FakeImageProvider : public engine::ForeignModelImageProvider {
 public:
  // Writes the prepared PNG; default: a valid 8-byte PNG signature followed by "image".
  std::function<engine::AnalysisResult<void>(const records::ModelImageRequest&)> respond;
  // While set, retain_frame returns this error; the attempt is still listed in retains(), but the
  // handle does not enter retained().
  std::optional<core::AnalysisError> refuse_retain;

  engine::AnalysisResult<void> retain_frame(std::string_view owner_id,
                                            std::string_view handle) override {
    std::lock_guard lock(mutex_);
    retains_.emplace_back(std::string(owner_id), std::string(handle));
    if (refuse_retain) return std::unexpected(*refuse_retain);
    // This is a set, not a count: retaining "f1" twice gives two entries in retains() but one in
    // retained(), and a single release removes it. Releasing a handle that is not retained is
    // still logged and changes nothing else.
    retained_.insert(std::string(handle));
    return {};
  }
  void release_frame(std::string_view handle) override {
    std::lock_guard lock(mutex_);
    releases_.emplace_back(handle);
    retained_.erase(std::string(handle));
  }
  void prepare(records::ModelImageRequest request, engine::AnalysisCompletion<void> done) override {
    {
      std::lock_guard lock(mutex_);
      prepares_.push_back(request);
    }
    // Without a responder the call succeeds at once and no file is written here; a test that needs
    // image bytes supplies a responder that writes them.
    done(respond ? respond(request) : engine::AnalysisResult<void>{});
  }
  void cancel(std::string request_id, engine::AnalysisCompletion<void> done) override {
    {
      std::lock_guard lock(mutex_);
      cancels_.push_back(std::move(request_id));
    }
    done({});
  }
  std::vector<std::pair<std::string, std::string>> retains() const {
    std::lock_guard lock(mutex_);
    return retains_;
  }
  std::vector<std::string> releases() const {
    std::lock_guard lock(mutex_);
    return releases_;
  }
  std::set<std::string> retained() const {
    std::lock_guard lock(mutex_);
    return retained_;
  }
  std::vector<records::ModelImageRequest> prepares() const {
    std::lock_guard lock(mutex_);
    return prepares_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> retains_;
  std::vector<std::string> releases_;
  std::set<std::string> retained_;
  std::vector<records::ModelImageRequest> prepares_;
  std::vector<std::string> cancels_;
};

}  // namespace pellix::inference::testing
