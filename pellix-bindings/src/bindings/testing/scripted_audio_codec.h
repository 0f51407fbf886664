#pragma once

// One shared fake of the audio codec interface for binding tests: every call is recorded, and
// each is answered as the test scripts it (at once, twice, later from another thread, or kept
// unanswered until the test lets go). Fragments are empty, inspect answers 0: tests that need
// real files use the real codec through the engine client.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bindings/foreign_codecs.h"

namespace pellix::bindings::testing {

class ScriptedAudioCodec final : public ForeignAudioCodec {
 public:
  enum class Answer { kAtOnce, kTwice, kLater, kNever, kFail };

  void script(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = answer;
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Answers every call kept by kNever with Failed.
  void release_kept() {
    std::vector<std::function<void()>> kept;
    {
      std::lock_guard lock(mutex_);
      kept.swap(kept_);
    }
    for (auto& answer : kept) answer();
  }
  ~ScriptedAudioCodec() override {
    release_kept();
    for (auto& t : later_) t.join();
  }

  void start_stream(FfiEncoderConfig config, R<void> reply) override {
    answer("start_stream:" + config.request_id, std::move(reply));
  }
  void append(std::string request_id, wire::Bytes, R<void> reply) override {
    answer("append:" + request_id, std::move(reply));
  }
  void take_fragments(std::string request_id, R<std::vector<FfiEncodedFragment>> reply) override {
    answer("take_fragments:" + request_id, std::move(reply), std::vector<FfiEncodedFragment>{});
  }
  void finish(std::string request_id, R<std::vector<FfiEncodedFragment>> reply) override {
    answer("finish:" + request_id, std::move(reply), std::vector<FfiEncodedFragment>{});
  }
  void cancel(std::string request_id, R<void> reply) override {
    answer("cancel:" + request_id, std::move(reply));
  }
  void inspect(std::string path, R<std::uint64_t> reply) override {
    answer("inspect:" + path, std::move(reply), std::uint64_t{0});
  }
  void assemble(FfiAssemblyRequest request, R<void> reply) override {
    answer("assemble:" + request.request_id, std::move(reply));
  }

 private:
  template <class T, class... V>
  void answer(std::string call, R<T> reply, V... value) {
    Answer how;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::move(call));
      how = answer_;
    }
    auto shared = std::make_shared<R<T>>(std::move(reply));
    auto send = [shared, value...]() mutable { shared->ok(value...); };
    switch (how) {
      case Answer::kAtOnce:
        send();
        break;
      case Answer::kTwice:
        send();
        send();  // the Reply refuses the second answer
        break;
      case Answer::kFail:
        shared->fail(FfiCodecError{FfiCodecError::Kind::Failed, "scripted failure"});
        break;
      case Answer::kLater: {
        std::lock_guard lock(mutex_);
        later_.emplace_back([send]() mutable {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          send();
        });
        break;
      }
      case Answer::kNever: {
        std::lock_guard lock(mutex_);
        kept_.push_back([shared] {
          shared->fail(FfiCodecError{FfiCodecError::Kind::Failed, "released"});
        });
        break;
      }
    }
  }

  std::mutex mutex_;
  Answer answer_ = Answer::kAtOnce;            // guarded by mutex_
  std::vector<std::string> calls_;             // guarded by mutex_
  std::vector<std::function<void()>> kept_;    // guarded by mutex_
  std::vector<std::thread> later_;             // guarded by mutex_
};

}  // namespace pellix::bindings::testing
