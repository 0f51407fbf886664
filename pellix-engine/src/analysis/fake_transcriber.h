#pragma once

// A transcriber for engine tests: recognizes one final word per request, over the whole file of
// a saved track at once, or up to what was appended once the live input has ended. It keeps the
// requests it was asked to start, in order.

#include <map>
#include <mutex>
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
      request.appended += audio.pcm.size() / (std::size_t{audio.channels} * 4);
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
};

}  // namespace pellix::analysis::testing
