#pragma once

// A transcriber for engine tests: recognizes one final word per request, over the whole file of
// a saved track at once, or up to what was appended once the live input has ended. It keeps the
// requests it was asked to start, in order, and the live frames appended to each. It can hold
// live audio back, as a recognizer does while it loads its model: the live chunk handed over
// waits unanswered until it lets go.

#include <map>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include "inference/foreign_transcriber.h"

namespace pellix::analysis::testing {

class FakeTranscriber final : public engine::ForeignTranscriber {
 public:
  void start(engine::TranscriptionRequest request, engine::AnalysisCompletion<void> done) override {
    {
      std::lock_guard lock(mutex_);
      requests_[request.request_id] = Request{request.total_frames, 0, !!request.audio_path, false};
      started_.push_back(std::move(request));
    }
    done({});
  }
  void append(engine::RecognitionAudio audio, engine::AnalysisCompletion<void> done) override {
    {
      std::lock_guard lock(mutex_);
      auto& request = requests_[audio.request_id];
      const std::uint64_t frames = audio.pcm.size() / (std::size_t{audio.channels} * 4);
      request.appended += frames;
      appended_[audio.request_id] += frames;
      if (holding_) {
        held_.push_back(std::move(done));
        return;
      }
    }
    done({});
  }
  void poll(std::string request_id,
            engine::AnalysisCompletion<engine::RecognitionUpdate> done) override {
    engine::RecognitionUpdate update;
    {
      std::lock_guard lock(mutex_);
      auto& request = requests_[request_id];
      const bool whole = request.file || request.input_finished;
      const std::uint64_t frames = request.file ? request.total : request.appended;
      if (whole && !request.reported) {
        request.reported = true;
        update.events.push_back({0, 0, frames, "hello", true});
      }
      update.processed_frames = frames;
      update.finished = whole;
    }
    done(std::move(update));
  }
  void finish_input(std::string request_id, engine::AnalysisCompletion<void> done) override {
    {
      std::lock_guard lock(mutex_);
      requests_[request_id].input_finished = true;
    }
    done({});
  }
  void cancel(std::string request_id, engine::AnalysisCompletion<void> done) override {
    {
      std::lock_guard lock(mutex_);
      requests_.erase(request_id);
    }
    done({});
  }

  std::vector<engine::TranscriptionRequest> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // Live frames appended to the request, whether or not it has ended since.
  std::uint64_t appended(const std::string& request_id) const {
    std::lock_guard lock(mutex_);
    const auto found = appended_.find(request_id);
    return found == appended_.end() ? 0 : found->second;
  }
  void hold_live_input() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  // Answers the chunks held back and takes the next ones at once.
  void release_live_input() {
    std::vector<engine::AnalysisCompletion<void>> held;
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
      held.swap(held_);
    }
    for (auto& done : held) done({});
  }

 private:
  struct Request {
    std::uint64_t total = 0;
    std::uint64_t appended = 0;
    bool file = false;
    bool input_finished = false;
    bool reported = false;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Request> requests_;                // guarded by mutex_
  std::vector<engine::TranscriptionRequest> started_;       // guarded by mutex_
  std::map<std::string, std::uint64_t> appended_;            // guarded by mutex_
  bool holding_ = false;                                     // guarded by mutex_
  std::vector<engine::AnalysisCompletion<void>> held_;       // guarded by mutex_
};

}  // namespace pellix::analysis::testing
