#pragma once

// A stand-in for the UI layer's AAC codec in engine tests. It "encodes" by counting frames: each
// fragment is a 16-byte record ("PXF1", the little-endian end frame, 4 zero bytes), the first of
// a stream (sequence 0) the initialization record with end 0. A stream file is therefore a list
// of such records and inspect answers the end frame of its last record; an assembled file is one
// record holding the frames of its parts. Switches make calls fail, hang or misbehave.
//
// It answers on the calling thread, like a codec whose work is already done; parked (hung)
// calls answer only when cancelled, released, or never.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "media/foreign_audio_codec.h"

namespace pellix::encoding::testing {

class FakeAudioCodec : public media::ForeignAudioCodec {
 public:
  enum class Op { kStart, kAppend, kTake, kFinish, kCancel, kInspect, kAssemble };
  static constexpr std::size_t kRecordBytes = 16;
  static constexpr std::uint64_t kFragmentFrames = 1024;

  // The next calls of `op` fail with `message` (until cleared with an empty optional).
  void fail(Op op, std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    if (message) {
      failures_[op] = *message;
    } else {
      failures_.erase(op);
    }
  }
  // The next calls of `op` never answer by themselves. With `answer_on_cancel` a cancel of their
  // id answers them Cancelled; without it they stay parked until release_parked().
  void hang(Op op, bool answer_on_cancel) {
    std::lock_guard lock(mutex_);
    hangs_[op] = answer_on_cancel;
  }
  void unhang(Op op) {
    std::lock_guard lock(mutex_);
    hangs_.erase(op);
  }
  // Appends holding a sample louder than `limit` are refused (and take nothing), as an encoder
  // refuses samples out of its range; none lifts it.
  void refuse_louder_than(std::optional<float> limit) {
    std::lock_guard lock(mutex_);
    loudness_limit_ = limit;
  }
  // Media fragments skip a sequence number.
  void skip_sequence(bool on) {
    std::lock_guard lock(mutex_);
    skip_sequence_ = on;
  }
  // Added to the frames an assembled file holds.
  void set_assembly_offset(std::int64_t frames) {
    std::lock_guard lock(mutex_);
    assembly_offset_ = frames;
  }
  // Answers every parked call with success-looking values (a late answer).
  void release_parked() {
    std::vector<Parked> parked;
    {
      std::lock_guard lock(mutex_);
      parked.swap(parked_);
    }
    for (auto& p : parked) p.answer(std::nullopt);
  }

  // Waits until at least `count` calls are parked; false when `timeout` passed first.
  bool wait_parked(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return parked_changed_.wait_for(lock, timeout, [&] { return parked_.size() >= count; });
  }
  // Parked calls whose waiter told the codec it gave them up.
  int given_up_count() const { return given_up_->load(); }
  std::size_t parked_count() const {
    std::lock_guard lock(mutex_);
    return parked_.size();
  }
  std::vector<std::string> cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }
  std::vector<media::AssemblyRequest> assemblies() const {
    std::lock_guard lock(mutex_);
    return assemblies_;
  }
  std::vector<std::string> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::uint64_t appended_frames(const std::string& request_id) const {
    std::lock_guard lock(mutex_);
    auto found = streams_.find(request_id);
    return found == streams_.end() ? 0 : found->second.appended;
  }

  static std::vector<std::uint8_t> record(std::uint64_t end_frame) {
    std::vector<std::uint8_t> bytes(kRecordBytes, 0);
    std::memcpy(bytes.data(), "PXF1", 4);
    for (int i = 0; i < 8; ++i) bytes[4 + i] = static_cast<std::uint8_t>(end_frame >> (8 * i));
    return bytes;
  }
  // The end frame of the file's last record; none for a file that is not a list of records.
  static std::optional<std::uint64_t> frames_of_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty() || bytes.size() % kRecordBytes != 0) return std::nullopt;
    const char* last = bytes.data() + bytes.size() - kRecordBytes;
    if (std::memcmp(last, "PXF1", 4) != 0) return std::nullopt;
    std::uint64_t end = 0;
    for (int i = 0; i < 8; ++i) {
      end |= static_cast<std::uint64_t>(static_cast<unsigned char>(last[4 + i])) << (8 * i);
    }
    return end;
  }

  void start_stream(media::EncoderConfig config, media::CodecCompletion<void> done) override {
    const std::string id = config.request_id;
    if (park_or_fail(Op::kStart, id, done)) return;
    {
      std::lock_guard lock(mutex_);
      streams_[id] = Stream{config.channels};
      started_.push_back(id);
    }
    done({});
  }
  void append(std::string request_id, std::vector<std::uint8_t> pcm,
              media::CodecCompletion<void> done) override {
    if (park_or_fail(Op::kAppend, request_id, done)) return;
    if (too_loud(pcm)) {
      done(std::unexpected(core::CodecError::failed("The audio encoder refused the samples.")));
      return;
    }
    {
      std::lock_guard lock(mutex_);
      auto& stream = streams_[request_id];
      const std::uint64_t frame_bytes = 4ull * std::max<std::uint32_t>(stream.channels, 1);
      stream.appended += pcm.size() / frame_bytes;
    }
    done({});
  }
  void take_fragments(std::string request_id,
                      media::CodecCompletion<std::vector<media::EncodedFragment>> done) override {
    if (park_or_fail(Op::kTake, request_id, done)) return;
    done(emit(request_id, false));
  }
  void finish(std::string request_id,
              media::CodecCompletion<std::vector<media::EncodedFragment>> done) override {
    if (park_or_fail(Op::kFinish, request_id, done)) return;
    done(emit(request_id, true));
  }
  void cancel(std::string request_id, media::CodecCompletion<void> done) override {
    std::vector<Parked> answered;
    std::optional<std::string> failure;
    {
      std::lock_guard lock(mutex_);
      cancelled_.push_back(request_id);
      auto keep = std::partition(parked_.begin(), parked_.end(), [&](const Parked& p) {
        return !(p.id == request_id && p.answer_on_cancel);
      });
      std::move(keep, parked_.end(), std::back_inserter(answered));
      parked_.erase(keep, parked_.end());
      if (auto found = failures_.find(Op::kCancel); found != failures_.end())
        failure = found->second;
      if (hangs_.contains(Op::kCancel)) {
        count_giving_up(done);
        parked_.push_back(
            Parked{request_id, false, [d = std::move(done)](auto) mutable { d({}); }});
        done = nullptr;
      }
    }
    for (auto& p : answered) p.answer(core::CodecError::cancelled());
    if (!done) return;
    if (failure) {
      done(std::unexpected(core::CodecError::failed(*failure)));
    } else {
      done({});
    }
  }
  void inspect(std::string path, media::CodecCompletion<std::uint64_t> done) override {
    if (park_or_fail(Op::kInspect, path, done)) return;
    auto frames = frames_of_file(path);
    if (!frames) {
      done(std::unexpected(core::CodecError::failed("not an audio file")));
    } else {
      done(*frames);
    }
  }
  void assemble(media::AssemblyRequest request, media::CodecCompletion<void> done) override {
    if (park_or_fail(Op::kAssemble, request.request_id, done)) return;
    std::uint64_t frames = 0;
    std::int64_t offset = 0;
    {
      std::lock_guard lock(mutex_);
      assemblies_.push_back(request);
      offset = assembly_offset_;
    }
    for (const auto& part : request.parts) frames += part.frame_count;
    const auto bytes =
        record(static_cast<std::uint64_t>(static_cast<std::int64_t>(frames) + offset));
    std::ofstream out(request.output_path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      done(std::unexpected(core::CodecError::failed("cannot write the output")));
    } else {
      done({});
    }
  }

 private:
  struct Stream {
    std::uint32_t channels = 0;
    std::uint64_t appended = 0;
    std::uint64_t emitted = 0;
    std::uint64_t next_sequence = 0;
  };
  struct Parked {
    std::string id;
    bool answer_on_cancel = false;
    // Called with the error to answer, or none for a success-looking late answer.
    std::move_only_function<void(std::optional<core::CodecError>)> answer;
  };

  template <class T>
  static void answer_parked(media::CodecCompletion<T>& done,
                            std::optional<core::CodecError> error) {
    if (error) {
      done(std::unexpected(*error));
    } else if constexpr (std::is_void_v<T>) {
      done({});
    } else {
      done(T{});
    }
  }

  template <class T>
  void count_giving_up(const media::CodecCompletion<T>& done) {
    if (done.abandonment() == nullptr) return;
    done.abandonment()->on_abandoned([given_up = given_up_] { ++*given_up; });
  }

  // True when the call was parked or answered with a failure.
  template <class T>
  bool park_or_fail(Op op, const std::string& id, media::CodecCompletion<T>& done) {
    std::optional<std::string> failure;
    {
      std::lock_guard lock(mutex_);
      if (auto hang = hangs_.find(op); hang != hangs_.end()) {
        count_giving_up(done);
        parked_.push_back(Parked{id, hang->second,
                                 [d = std::move(done)](std::optional<core::CodecError> e) mutable {
                                   answer_parked(d, std::move(e));
                                 }});
        parked_changed_.notify_all();
        return true;
      }
      if (auto found = failures_.find(op); found != failures_.end()) failure = found->second;
    }
    if (!failure) return false;
    done(std::unexpected(core::CodecError::failed(*failure)));
    return true;
  }

  bool too_loud(const std::vector<std::uint8_t>& pcm) const {
    std::lock_guard lock(mutex_);
    if (!loudness_limit_) return false;
    for (std::size_t i = 0; i + 4 <= pcm.size(); i += 4) {
      float sample = 0;
      std::memcpy(&sample, &pcm[i], 4);
      if (!(std::abs(sample) <= *loudness_limit_)) return true;
    }
    return false;
  }

  std::vector<media::EncodedFragment> emit(const std::string& id, bool last) {
    std::lock_guard lock(mutex_);
    auto& stream = streams_[id];
    std::vector<media::EncodedFragment> out;
    if (stream.next_sequence == 0) {
      out.push_back(media::EncodedFragment{0, true, 0, record(0)});
      stream.next_sequence = 1;
    }
    const std::uint64_t ready =
        last ? stream.appended : stream.appended / kFragmentFrames * kFragmentFrames;
    if (ready > stream.emitted) {
      if (skip_sequence_) stream.next_sequence += 1;
      out.push_back(media::EncodedFragment{stream.next_sequence, false, ready, record(ready)});
      stream.next_sequence += 1;
      stream.emitted = ready;
    }
    return out;
  }

  mutable std::mutex mutex_;
  std::condition_variable parked_changed_;
  // Shared with the hooks, which may run after the codec is gone.
  std::shared_ptr<std::atomic<int>> given_up_ = std::make_shared<std::atomic<int>>(0);
  std::map<std::string, Stream> streams_;           // guarded by mutex_
  std::map<Op, std::string> failures_;              // guarded by mutex_
  std::map<Op, bool> hangs_;                        // guarded by mutex_
  std::vector<Parked> parked_;                      // guarded by mutex_
  std::vector<std::string> cancelled_;              // guarded by mutex_
  std::vector<std::string> started_;                // guarded by mutex_
  std::vector<media::AssemblyRequest> assemblies_;  // guarded by mutex_
  bool skip_sequence_ = false;                      // guarded by mutex_
  std::int64_t assembly_offset_ = 0;                // guarded by mutex_
  std::optional<float> loudness_limit_;             // guarded by mutex_
};

}  // namespace pellix::encoding::testing
