#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/errors/use_case_error.h"
#include "core/translation/accepted_translations.h"
#include "core/translation/translation_progress.h"
#include "core/translation/translation_source.h"
#include "core/translation/validated_translation.h"
#include "records/screen_result_records.h"
#include "records/text_records.h"
#include "records/translation_records.h"

namespace pellix::translation {

inline constexpr std::string_view kCheckpointMismatch = "translation_checkpoint_mismatch";
inline constexpr std::string_view kResponseMismatch = "translation_response_mismatch";
inline constexpr std::string_view kRequestUnsettled = "translation_request_unsettled";
inline constexpr std::string_view kAlreadyCompleted = "translation_already_completed";

// Stored as one byte 0 to 3.
enum class RunState : std::uint8_t { AwaitingCheckpoint, Ready, AwaitingResponse, Completed };

// What the caller does next.
struct TranslationStep {
  // Persist the plan as the run's checkpoint, then confirm with input_saved(revision).
  struct Checkpoint {
    records::TranslationInputPlan plan;
    std::uint64_t revision = 0;
  };
  // Send to the model; answer with accept_text(id, ...) or, when the model's context limit was
  // exceeded, context_limit(id).
  struct Prompt {
    std::string id;
    std::string instructions;
    std::string input;
    std::vector<TranslationSource> sources;
    std::optional<std::string> schema;  // the structured-output schema of aligned prompts
  };
  // Hand to the on-device translator (after filling in a request id); answer with
  // accept_native.
  struct Native {
    records::TranslationRequest request;
    std::vector<TranslationSource> sources;
  };
  // The finished result; the run is over.
  struct Completed {
    ValidatedTranslation translation;
  };

  std::variant<Checkpoint, Prompt, Native, Completed> value;
};

// Carries one translation of one document through checkpoints, prompts (or one on-device step)
// and settlement. It does no I/O: the caller carries out each step and feeds the answer back.
// Every failed call leaves the run as it was, except that an answer handed over is consumed and a
// failed aligned settlement has already taken the accepted pieces.
class TranslationFlow {
 public:
  // Plans the document under the policy, or reuses a checkpointed plan once it is verified
  // against the document.
  static core::UseCaseResult<TranslationFlow> document(
      records::TranslationSnapshot policy, records::TextDocument document,
      std::optional<records::TranslationInputPlan> plan);
  // The same for a source given as its document id, a second identifier (dropped) and blocks.
  static core::UseCaseResult<TranslationFlow> create(
      records::TranslationSnapshot policy, std::string document_id, std::string_view source_id,
      std::vector<records::TextBlock> blocks, std::optional<records::TranslationInputPlan> plan);

  core::UseCaseResult<TranslationStep> next_step();
  core::UseCaseResult<void> input_saved(std::uint64_t revision);
  core::UseCaseResult<void> accept_text(std::string_view step_id, std::string text);
  core::UseCaseResult<void> context_limit(std::string_view step_id);
  core::UseCaseResult<void> accept_native(std::vector<records::TranslatedBlock> blocks);

  // Plain outputs accepted so far, joined with line feeds.
  std::string prefix() const;
  std::vector<TranslationProgress> preview() const;

  RunState state() const { return state_; }
  std::uint64_t revision() const { return revision_; }
  const records::TranslationInputPlan& plan() const { return plan_; }

 private:
  TranslationFlow(records::TranslationSnapshot policy, records::TextDocument document,
                  records::TranslationInputPlan plan);

  bool aligned() const;
  core::UseCaseResult<void> expect_prompt(std::string_view step_id) const;
  core::UseCaseResult<TranslationStep> settle();

  records::TranslationSnapshot policy_;
  records::TextDocument document_;
  records::TranslationInputPlan plan_;
  AcceptedTranslations accepted_;
  std::optional<ValidatedTranslation> final_output_;
  std::uint64_t revision_ = 0;
  std::uint64_t next_chunk_ = 0;
  RunState state_ = RunState::AwaitingCheckpoint;
};

// The texts of all blocks concatenated in block order, with no separator.
std::string document_text(const records::TextDocument& document);

}  // namespace pellix::translation
