#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/errors/use_case_error.h"
#include "core/translation/translation_source.h"
#include "records/screen_result_records.h"
#include "records/text_records.h"
#include "records/translation_records.h"

// The on-device translator's side of a plan: the request it is sent and the merge of its answer
// back into whole document blocks.
namespace pellix::translation::input {

// One translator block per source (per block when the plan has no chunks), carrying the block's
// rectangle and confidence and the plan's language for it.
core::UseCaseResult<std::pair<records::TranslationRequest, std::vector<TranslationSource>>>
native_request(const records::TranslationInputPlan& plan, const records::TextDocument& document,
               std::string request_id, records::RecognitionLanguage target);

// The validated answer (one translated block per source, in source order) joined per document
// block in the order of the sources' starts.
core::UseCaseResult<std::vector<records::TranslatedBlock>> reassemble_native(
    const std::vector<TranslationSource>& sources,
    const std::vector<records::TranslatedBlock>& translated, const records::TextDocument& document);

}  // namespace pellix::translation::input
