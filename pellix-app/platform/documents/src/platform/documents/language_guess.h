#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "records/analysis_enums.h"
#include "records/text_records.h"

// The language of a recognized or typed text, as the recognizer, the document reader and the
// translator judge it. Each call is independent: no state is shared between guesses.
namespace pellix::platform::documents {

// What one guess says of a text. Both answers come from the same guess, which a document's
// lines each pay for: asked apart, they cost the guess twice.
struct LanguageGuess {
  // Japanese or English when that is the text's dominant language, else none.
  std::optional<records::RecognitionLanguage> language;
  // At most 5 candidates (language code, probability 0 to 1), best first; equal probabilities by
  // code. An empty text has none.
  std::vector<records::LanguageCandidate> candidates;
};

LanguageGuess guess_language(std::string_view text);

// The text without white space and line breaks at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace pellix::platform::documents
