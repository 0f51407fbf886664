#pragma once

// Progress adapters between a translating provider and the receiver the user watches. Each wraps
// an inner sink of the same interface, forwards what it does not transform, and serializes its
// own events; a closed adapter forwards nothing more. Malformed or oversized progress is dropped,
// never an error: progress cannot fail a translation.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/translation/translation_source.h"
#include "progress/generation_progress.h"

namespace pellix::translation::progress {

using pellix::progress::GenerationProgressSink;
using pellix::progress::ProgressUpdate;
using SinkPtr = std::shared_ptr<GenerationProgressSink>;

inline constexpr std::size_t kMaxProgressBytes = 128'000;

// Reads the text of a structured answer ({"translations":[{"id","text"},...]}) as it grows and
// publishes each block's partial translation. An answer that is not of that shape closes the
// reader for the rest of its call.
class AlignedProgress : public GenerationProgressSink {
 public:
  AlignedProgress(std::vector<TranslationSource> spans, SinkPtr inner);
  std::optional<std::string> session_id() const override;
  bool will_send() const override;
  void update(ProgressUpdate update) override;
  // Stops reading and publishes the empty result, so an abandoned answer's text goes.
  void reset();
  void close();

 private:
  void publish_locked(const std::vector<std::pair<std::string, std::string>>& entries);

  const std::vector<TranslationSource> spans_;
  const SinkPtr inner_;
  mutable std::mutex mutex_;
  bool closed_ = false;  // guarded by mutex_
};

enum class NativeOutput { kPerBlock, kWholeDocument };

// Combines the translations of a request's spans into the text of their blocks.
class NativeProgress : public GenerationProgressSink {
 public:
  NativeProgress(std::vector<TranslationSource> spans, SinkPtr inner, NativeOutput mode);
  std::optional<std::string> session_id() const override;
  bool will_send() const override;
  void update(ProgressUpdate update) override;
  void close();

 private:
  const std::vector<TranslationSource> spans_;
  const SinkPtr inner_;
  const NativeOutput mode_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> latest_;  // span id -> text; guarded by mutex_
  bool closed_ = false;                        // guarded by mutex_
};

// Puts the text of the parts already finished before the text of the part in progress.
class PrefixProgress : public GenerationProgressSink {
 public:
  PrefixProgress(std::string prefix, SinkPtr inner);
  std::optional<std::string> session_id() const override;
  bool will_send() const override;
  void update(ProgressUpdate update) override;
  void close();

 private:
  const std::string prefix_;
  const SinkPtr inner_;
  mutable std::mutex mutex_;
  bool closed_ = false;  // guarded by mutex_
};

// The entries (id, text so far) of the beginning of a structured answer, in order; none when the
// text is not the beginning of {"translations":[{"id":..,"text":..},...]}. An entry counts once
// its id is complete; its text may still be partial.
std::optional<std::vector<std::pair<std::string, std::string>>> read_partial_translations(
    std::string_view text);

}  // namespace pellix::translation::progress
