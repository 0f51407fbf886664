#pragma once

// The older translation of a list of text blocks into English or Japanese: the UI layer's
// on-device translator when the selection resolves to it, else a text model prompted part by
// part (structured: one translation per block; plain: one text). Each generation's output is
// reported through `seen` so the caller can count its usage.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/engine_error.h"
#include "core/translation/translation_source.h"
#include "inference/generation_provider.h"
#include "inference/inference_target.h"
#include "records/analysis_enums.h"
#include "records/screen_result_records.h"
#include "records/text_records.h"
#include "runtime/cancellation_token.h"

namespace pellix::translation::legacy {

inline constexpr std::string_view kAppleTranslationUnavailable = "apple_translation_unavailable";

using OutputSeen = std::function<void(const inference::GenerationOutput&)>;
template <class T>
using Translated = std::expected<T, engine::EngineError>;

struct BlocksRequest {
  std::vector<records::TextBlock> blocks;
  records::RecognitionLanguage target{};
  std::vector<records::TranslationLanguage> resolved_languages;
  // The model's instructions; empty: the aligned-translation instructions for the target.
  std::string instructions;
  // What each block stands for in the document, one per block in order (a block may be a piece
  // of a longer one): the on-device translator's progress is then reported per document block,
  // the pieces of one joined. Empty: each block is its own.
  std::vector<TranslationSource> sources;
};

// One translation per block (the on-device translator reports them as they come; the model's
// structured answers are read as they grow).
asio::awaitable<Translated<std::vector<records::TranslatedBlock>>> translate_blocks(
    const inference::Providers& providers, BlocksRequest request,
    records::InferenceSelection selection, runtime::CancellationToken cancel,
    inference::ProgressSinkPtr progress, OutputSeen seen);

// Plain text translated by the model with the legacy prompt, in parts of the model's input
// budget; progress shows the whole text so far.
asio::awaitable<Translated<std::string>> translate_text(const inference::InferenceRuntime& registry,
                                                        std::string text,
                                                        records::RecognitionLanguage target,
                                                        records::InferenceSelection selection,
                                                        runtime::CancellationToken cancel,
                                                        inference::ProgressSinkPtr progress,
                                                        OutputSeen seen);

}  // namespace pellix::translation::legacy
