#pragma once

// The user's translation choices, the fixed policy of one translation, translation styles and the
// input plan that cuts a document into translation chunks.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/analysis_enums.h"
#include "records/codec.h"
#include "records/planning_enums.h"
#include "records/translation_enums.h"

namespace pellix::records {

struct TranslationContext {
  std::string hint;
  std::string additional_instruction;
  bool operator==(const TranslationContext&) const = default;
};
PELLIX_RECORD(TranslationContext,
              field("hint", &TranslationContext::hint),
              field("additional_instruction", &TranslationContext::additional_instruction))

struct TranslationOptions {
  std::string style_id;
  TranslationWording wording{};
  EnglishVariant english_variant{};
  bool operator==(const TranslationOptions&) const = default;
};
PELLIX_RECORD(TranslationOptions,
              field("style_id", &TranslationOptions::style_id),
              field("wording", &TranslationOptions::wording),
              field("english_variant", &TranslationOptions::english_variant))

struct TranslationSpecification {
  TranslationOptions options;
  TranslationContext context;
  bool operator==(const TranslationSpecification&) const = default;
};
PELLIX_RECORD(TranslationSpecification,
              field("options", &TranslationSpecification::options),
              field("context", &TranslationSpecification::context))

// What a translation runs with when nobody chose otherwise. The migrations store the same options
// into older capture items, so these values are part of the library format.
inline TranslationOptions default_translation_options() {
  return TranslationOptions{"standard", TranslationWording::natural, EnglishVariant::unspecified};
}

inline TranslationContext default_translation_context() { return TranslationContext{}; }

inline TranslationSpecification default_translation_specification() {
  return TranslationSpecification{default_translation_options(), default_translation_context()};
}

struct TranslationStyle {
  std::string id;
  std::string name;
  std::string description;
  bool is_builtin = false;
  std::uint64_t version = 0;
  std::vector<RecognitionLanguage> languages;
  std::optional<std::string> body;
  bool operator==(const TranslationStyle&) const = default;
};
PELLIX_RECORD(TranslationStyle,
              field("id", &TranslationStyle::id),
              field("name", &TranslationStyle::name),
              field("description", &TranslationStyle::description),
              field("is_builtin", &TranslationStyle::is_builtin),
              field("version", &TranslationStyle::version),
              field("languages", &TranslationStyle::languages),
              field("body", &TranslationStyle::body))

// The policy of one translation, fixed when the translation starts so that a resumed job
// translates exactly as it began, even if the style changed in the meantime.
struct TranslationSnapshot {
  std::uint32_t version = 0;
  RecognitionLanguage language{};
  TranslationSpecification specification;
  std::string style_name;
  std::uint64_t style_version = 0;
  std::string instructions;
  bool has_hint = false;
  bool has_additional_instruction = false;
  ArtifactContract output{};
  bool direct_image = false;
  bool native = false;
  std::uint64_t input_characters = 0;
  std::string source_id;
  bool operator==(const TranslationSnapshot&) const = default;
};
PELLIX_RECORD(TranslationSnapshot,
              field("version", &TranslationSnapshot::version),
              field("language", &TranslationSnapshot::language),
              field("specification", &TranslationSnapshot::specification),
              field("style_name", &TranslationSnapshot::style_name),
              field("style_version", &TranslationSnapshot::style_version),
              field("instructions", &TranslationSnapshot::instructions),
              field("has_hint", &TranslationSnapshot::has_hint),
              field("has_additional_instruction",
                    &TranslationSnapshot::has_additional_instruction),
              field("output", &TranslationSnapshot::output),
              field("direct_image", &TranslationSnapshot::direct_image),
              field("native", &TranslationSnapshot::native),
              // A character budget: read as a machine-word count, like the summary's budget.
              field<Usize>("input_characters", &TranslationSnapshot::input_characters),
              field("source_id", &TranslationSnapshot::source_id))

// The resolved language of one block; `language` is none when it could not be resolved.
struct TranslationLanguage {
  std::string block_id;
  std::optional<RecognitionLanguage> language;
  bool passthrough = false;
  bool operator==(const TranslationLanguage&) const = default;
};
PELLIX_RECORD(TranslationLanguage,
              field("block_id", &TranslationLanguage::block_id),
              field("language", &TranslationLanguage::language),
              field("passthrough", &TranslationLanguage::passthrough))

// A piece of one block's text, in character offsets. Readers take start > end as it stands:
// judging a span is the planner's business.
struct TranslationSpan {
  std::string id;
  std::string block_id;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const TranslationSpan&) const = default;
};
PELLIX_RECORD(TranslationSpan,
              field("id", &TranslationSpan::id),
              field("block_id", &TranslationSpan::block_id),
              field<Usize>("start", &TranslationSpan::start),
              field<Usize>("end", &TranslationSpan::end))

struct TranslationChunk {
  std::string id;
  std::vector<TranslationSpan> spans;
  std::uint8_t depth = 0;
  std::uint64_t before_characters = 0;
  std::uint64_t after_characters = 0;
  bool operator==(const TranslationChunk&) const = default;
};
PELLIX_RECORD(TranslationChunk,
              field("id", &TranslationChunk::id),
              field("spans", &TranslationChunk::spans),
              field("depth", &TranslationChunk::depth),
              field<Usize>("before_characters", &TranslationChunk::before_characters),
              field<Usize>("after_characters", &TranslationChunk::after_characters))

struct TranslationInputPlan {
  std::string document_id;
  std::string source_fingerprint;
  std::vector<TranslationChunk> chunks;
  std::vector<TranslationLanguage> languages;
  bool operator==(const TranslationInputPlan&) const = default;
};
PELLIX_RECORD(TranslationInputPlan,
              field("document_id", &TranslationInputPlan::document_id),
              field("source_fingerprint", &TranslationInputPlan::source_fingerprint),
              field("chunks", &TranslationInputPlan::chunks),
              field("languages", &TranslationInputPlan::languages))

}  // namespace pellix::records
