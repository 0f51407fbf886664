#pragma once

// The on-device services the UI layer lends the engine: the summarizer and transcriber it hands
// over when the engine opens, the text recognizer and translator it installs later, and what it
// last reported about each kind of on-device work. Target resolution reads them to decide whether
// an on-device model can be used; the AI work calls them.

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "inference/foreign_summarizer.h"
#include "inference/foreign_text_recognizer.h"
#include "inference/foreign_transcriber.h"
#include "inference/foreign_translator.h"
#include "records/ai_records.h"

namespace pellix::inference {

inline constexpr std::size_t kMaxCapabilities = 32;
inline constexpr std::string_view kTooManyCapabilitiesText = "Too many capabilities";

class NativeProviders {
 public:
  NativeProviders(std::shared_ptr<engine::ForeignSummarizer> summarizer,
                  std::shared_ptr<engine::ForeignTranscriber> transcriber)
      : summarizer_(std::move(summarizer)), transcriber_(std::move(transcriber)) {}

  // Fixed for the engine's life.
  const std::shared_ptr<engine::ForeignSummarizer>& summarizer() const { return summarizer_; }
  const std::shared_ptr<engine::ForeignTranscriber>& transcriber() const { return transcriber_; }

  std::shared_ptr<engine::ForeignTextRecognizer> recognizer() const;
  std::shared_ptr<engine::ForeignTranslator> translator() const;
  // Replaces both slots; the previous objects are released outside the lock.
  void set_visual(std::shared_ptr<engine::ForeignTextRecognizer> recognizer,
                  std::shared_ptr<engine::ForeignTranslator> translator);

  std::vector<records::AICapability> capabilities() const;
  // More than 32 entries are refused (InvalidInput "Too many capabilities") and the stored list
  // stays.
  std::expected<void, engine::EngineError> set_capabilities(
      std::vector<records::AICapability> capabilities);
  // The first entry reported for the kind, if any.
  std::optional<records::AICapability> capability(records::AIKind kind) const;

 private:
  const std::shared_ptr<engine::ForeignSummarizer> summarizer_;
  const std::shared_ptr<engine::ForeignTranscriber> transcriber_;

  mutable std::mutex mutex_;
  std::shared_ptr<engine::ForeignTextRecognizer> recognizer_;  // guarded by mutex_
  std::shared_ptr<engine::ForeignTranslator> translator_;      // guarded by mutex_
  std::vector<records::AICapability> capabilities_;            // guarded by mutex_
};

}  // namespace pellix::inference
