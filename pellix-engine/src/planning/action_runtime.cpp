/*
 * Counts the changes of each plan output in memory and writes that count into the output's action
 * token. advance() raises the count for one plan and contract, and token() reads it, so a token
 * built before a change differs from one built after it.
 */
#include "planning/action_runtime.h"

namespace pellix::planning {

// These spellings are part of every token, so changing one changes the tokens of that contract.
std::string_view contract_token_name(records::ArtifactContract contract) {
  using records::ArtifactContract;
  switch (contract) {
    case ArtifactContract::image: return "Image";
    case ArtifactContract::text_document: return "TextDocument";
    case ArtifactContract::input_bundle: return "InputBundle";
    case ArtifactContract::audio: return "Audio";
    case ArtifactContract::ocr_document: return "OcrDocument";
    case ArtifactContract::transcript: return "Transcript";
    case ArtifactContract::ocr_history: return "OcrHistory";
    case ArtifactContract::plain_translation: return "PlainTranslation";
    case ArtifactContract::aligned_translation: return "AlignedTranslation";
    case ArtifactContract::summary: return "Summary";
    case ArtifactContract::cumulative_summary: return "CumulativeSummary";
  }
  return "Unknown";
}

void ActionRuntime::advance(std::string_view plan_id, records::ArtifactContract contract) {
  std::lock_guard lock(mutex_);
  // A missing entry starts at 0, so the first change makes it 1.
  ++generations_[Key{std::string(plan_id), contract}];
}

std::string ActionRuntime::token(std::string_view plan_id, records::ArtifactContract contract,
                                 std::uint64_t attempt) const {
  // An output never advanced counts as generation 0, and looking it up adds no entry.
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    const auto found = generations_.find(Key{std::string(plan_id), contract});
    if (found != generations_.end()) generation = found->second;
  }
  // The lock is already released here: id_ is const and the generation has been copied.
  std::string token = id_;
  token += ':';
  token += plan_id;
  token += ':';
  token += contract_token_name(contract);
  token += ':';
  token += std::to_string(attempt);
  token += ':';
  token += std::to_string(generation);
  return token;
}

}  // namespace pellix::planning
