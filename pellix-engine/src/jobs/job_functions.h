#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/errors/analysis_error.h"
#include "base/engine_error.h"
#include "records/text_records.h"

// Small checks that several job bodies share. Each error text is built fresh per call, exactly as
// the caller shows it after the error kind's prefix.
namespace pellix::jobs {

inline constexpr std::string_view kAssembleMarker = ":assemble:";
inline constexpr std::string_view kMissingFrameText = "Missing frame";
inline constexpr std::string_view kMissingRecoveryPcmText = "復旧用PCMがありません";
inline constexpr std::string_view kTextRecognitionUnavailableText =
    "Text recognition is unavailable";
inline constexpr std::string_view kSourceTextDiscardedText = "Original screen text was discarded";
inline constexpr std::string_view kDefaultImageTranslationInstruction =
    "Translate the text in the attached image.";
// A recognized block longer than this is treated as garbage from the recognizer.
inline constexpr std::size_t kMaxBlockTextBytes = 32000;

// Codec assemblies get the long watchdog; the key is searched, not parsed.
bool is_assemble_key(std::string_view key);

template <class Frame>
std::expected<Frame, engine::EngineError> require_frame(std::optional<Frame> frame) {
  if (!frame) return std::unexpected(engine::EngineError::InvalidInput{std::string(kMissingFrameText)});
  return std::move(*frame);
}

template <class Pcm>
std::expected<Pcm, engine::EngineError> require_recovery_pcm(bool found, Pcm value) {
  if (!found) {
    return std::unexpected(engine::EngineError::Storage{std::string(kMissingRecoveryPcmText)});
  }
  return value;
}

// `Recognizer` is anything that tests false when absent (a shared pointer, an optional).
template <class Recognizer>
std::expected<Recognizer, core::AnalysisError> require_text_recognizer(Recognizer recognizer) {
  if (!recognizer) {
    return std::unexpected(
        core::AnalysisError::unavailable(std::string(kTextRecognitionUnavailableText)));
  }
  return recognizer;
}

std::expected<std::string, engine::EngineError> require_source_text(
    std::optional<std::string> text);

std::string image_translation_instruction(std::optional<std::string> instruction);

// True when a path is given and its metadata can be read; any error counts as absent.
bool path_exists(const std::optional<std::filesystem::path>& path);

// True at the first block with an invalid rectangle, a non-finite confidence or an overlong text.
bool has_invalid_block(std::span<const records::TextBlock> blocks);

}  // namespace pellix::jobs
