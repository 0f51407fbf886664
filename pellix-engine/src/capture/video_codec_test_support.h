#pragma once

// A stand-in for the UI layer's video codec: it answers at once (or never, to play a hung codec),
// writes a real output file for an assembly and records what it was asked.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/foreign_video_codec.h"

namespace pellix::capture::testing {

// Media times and lengths are in nanoseconds.
inline constexpr std::uint64_t kSecond = 1'000'000'000;

class FakeVideoCodec : public media::ForeignVideoCodec {
 public:
  enum class Assembly { writes, fails, hangs };

  // What `inspect` answers per path; a path not listed reads as `default_length`.
  std::map<std::string, std::uint64_t> lengths;
  std::uint64_t default_length = 0;
  Assembly assembly = Assembly::writes;
  std::string assembled_bytes = "assembled video";

  std::vector<media::VideoAssembly> assemblies() {
    std::lock_guard lock(mutex_);
    return assemblies_;
  }
  std::vector<std::string> cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }
  // Whether the output file already existed when an assembly began.
  bool saw_stale_output() {
    std::lock_guard lock(mutex_);
    return saw_stale_output_;
  }
  int inspections() {
    std::lock_guard lock(mutex_);
    return inspections_;
  }

  void start_stream(media::VideoConfiguration, media::VideoCompletion<void> done) override {
    done({});
  }
  void take_fragments(std::string,
                      media::VideoCompletion<std::vector<media::VideoFragment>> done) override {
    done(std::vector<media::VideoFragment>{});
  }
  // What `finish` answers: these fragments when set, else one fragment numbered 1 ending at the
  // duration. With `hold_finish` the answer waits for release_finish().
  std::optional<std::vector<media::VideoFragment>> last_fragments;
  bool hold_finish = false;

  struct FinishCall {
    std::string request_id;
    std::uint64_t duration_ns = 0;
  };
  std::vector<FinishCall> finishes() {
    std::lock_guard lock(mutex_);
    return finishes_;
  }
  // Answers the finish being held; false when none is.
  bool release_finish() {
    media::VideoCompletion<std::vector<media::VideoFragment>> done;
    std::vector<media::VideoFragment> fragments;
    {
      std::lock_guard lock(mutex_);
      if (!held_finish_) return false;
      done = std::move(held_finish_);
      held_finish_ = nullptr;
      fragments = held_fragments_;
    }
    done(std::move(fragments));
    return true;
  }
  bool finish_held() {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(held_finish_);
  }

  void finish(std::string request_id, std::uint64_t duration_ns,
              media::VideoCompletion<std::vector<media::VideoFragment>> done) override {
    auto fragments = last_fragments.value_or(
        std::vector<media::VideoFragment>{{1, false, duration_ns, {1, 2, 3}}});
    {
      std::lock_guard lock(mutex_);
      finishes_.push_back({std::move(request_id), duration_ns});
      if (hold_finish) {
        held_finish_ = std::move(done);
        held_fragments_ = std::move(fragments);
        return;
      }
    }
    done(std::move(fragments));
  }
  // With `cancel_fails` every cancel is recorded and then answered with a failure.
  bool cancel_fails = false;
  void cancel(std::string request_id, media::VideoCompletion<void> done) override {
    {
      std::lock_guard lock(mutex_);
      cancelled_.push_back(std::move(request_id));
    }
    if (cancel_fails) {
      done(std::unexpected(core::AnalysisError::failed("cancel refused")));
      return;
    }
    done({});
  }
  void inspect(std::string path, media::VideoCompletion<std::uint64_t> done) override {
    std::uint64_t length = default_length;
    {
      std::lock_guard lock(mutex_);
      ++inspections_;
      if (auto it = lengths.find(path); it != lengths.end()) length = it->second;
    }
    done(length);
  }
  void assemble(media::VideoAssembly request, media::VideoCompletion<void> done) override {
    std::lock_guard lock(mutex_);
    assemblies_.push_back(request);
    if (std::filesystem::exists(request.output_path)) saw_stale_output_ = true;
    switch (assembly) {
      case Assembly::writes: {
        std::ofstream(request.output_path, std::ios::binary) << assembled_bytes;
        done({});
        return;
      }
      case Assembly::fails:
        done(std::unexpected(core::AnalysisError::failed("encoder crashed")));
        return;
      case Assembly::hangs:
        std::ofstream(request.output_path, std::ios::binary) << "half";
        never_answered_.push_back(std::move(done));
        return;
    }
  }

 private:
  std::mutex mutex_;
  std::vector<media::VideoAssembly> assemblies_;
  std::vector<std::string> cancelled_;
  std::vector<media::VideoCompletion<void>> never_answered_;
  std::vector<FinishCall> finishes_;
  media::VideoCompletion<std::vector<media::VideoFragment>> held_finish_;
  std::vector<media::VideoFragment> held_fragments_;
  bool saw_stale_output_ = false;
  int inspections_ = 0;
};

}  // namespace pellix::capture::testing
