#pragma once

// The one scripted document provider of the engine's manual tests: inspect answers with the
// pages a test sets (or a failure), optionally only once the test releases it, and every cancel
// is recorded.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "inference/foreign_manual_document_provider.h"

namespace pellix::manual::testing {

class FakeDocumentProvider : public engine::ForeignManualDocumentProvider,
                             public std::enable_shared_from_this<FakeDocumentProvider> {
 public:
  // Pages of one document each: a document of one block with the text, or none for "".
  void set_pages(const std::vector<std::string>& texts) {
    std::lock_guard lock(mutex_);
    records::ManualInspectResult result;
    for (const auto& text : texts) {
      if (text.empty()) {
        result.pages.emplace_back(std::nullopt);
      } else {
        result.pages.emplace_back(records::TextDocument{
            "", {records::TextBlock{"line-0", text, {}, 1.0, std::nullopt, std::nullopt}}});
      }
    }
    answer_ = engine::ManualInspection(std::move(result));
  }
  // A failed call, as the reader unavailable or an answer that does not read.
  void set_failure(core::AnalysisError error) {
    std::lock_guard lock(mutex_);
    answer_ = std::unexpected(std::move(error));
  }
  // The reader's refusal of the file, in its words.
  void set_refusal(std::string message) {
    std::lock_guard lock(mutex_);
    answer_ = engine::ManualInspection(
        std::unexpected(engine::ManualDocumentRefusal{std::move(message)}));
  }
  // Inspections wait until release() (or a cancel of their id).
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Blocks until an inspection has started.
  void wait_started() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_ > 0; });
  }
  std::vector<std::string> inspected_paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  std::vector<std::string> cancelled_ids() const {
    std::lock_guard lock(mutex_);
    return cancels_;
  }

  void inspect(records::ManualInspectRequest request,
               engine::AnalysisCompletion<engine::ManualInspection> done) override {
    // The answering thread keeps the fake alive, whoever lets go of it first.
    std::thread([this, self = shared_from_this(), request = std::move(request),
                 done = std::move(done)]() mutable {
      std::unique_lock lock(mutex_);
      paths_.push_back(request.path);
      ++started_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_ || cancelled(request.request_id); });
      auto answer = cancelled(request.request_id)
                        ? engine::AnalysisResult<engine::ManualInspection>(
                              std::unexpected(core::AnalysisError::cancelled()))
                        : answer_;
      lock.unlock();
      done(std::move(answer));
    }).detach();
  }
  // Page reads answer with what `respond_page` gives (none without it), on a thread of their
  // own, and are recorded.
  using PageAnswer = engine::AnalysisResult<std::optional<records::TextDocument>>;
  void set_page_answer(std::function<PageAnswer(const records::ManualPageRequest&)> respond) {
    std::lock_guard lock(mutex_);
    respond_page_ = std::move(respond);
  }
  std::vector<records::ManualPageRequest> page_requests() const {
    std::lock_guard lock(mutex_);
    return page_requests_;
  }
  void read_page(records::ManualPageRequest request,
                 engine::AnalysisCompletion<std::optional<records::TextDocument>> done) override {
    std::thread([this, self = shared_from_this(), request = std::move(request),
                 done = std::move(done)]() mutable {
      PageAnswer answer = std::optional<records::TextDocument>();
      {
        std::lock_guard lock(mutex_);
        page_requests_.push_back(request);
        if (respond_page_) answer = respond_page_(request);
      }
      done(std::move(answer));
    }).detach();
  }
  void cancel(std::string request_id, engine::AnalysisCompletion<void> done) override {
    {
      std::lock_guard lock(mutex_);
      cancels_.push_back(request_id);
      changed_.notify_all();
    }
    done({});
  }

 private:
  bool cancelled(const std::string& id) const {
    for (const auto& c : cancels_) {
      if (c == id) return true;
    }
    return false;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  engine::AnalysisResult<engine::ManualInspection> answer_ =
      engine::ManualInspection(records::ManualInspectResult{});
  bool held_ = false;
  int started_ = 0;
  std::vector<std::string> paths_;
  std::vector<std::string> cancels_;
  std::function<PageAnswer(const records::ManualPageRequest&)> respond_page_;
  std::vector<records::ManualPageRequest> page_requests_;
};

}  // namespace pellix::manual::testing
