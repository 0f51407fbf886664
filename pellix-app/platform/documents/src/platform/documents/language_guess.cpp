#include "platform/documents/language_guess.h"

#include <cld2/public/compact_lang_det.h>

#include <algorithm>
#include <string>

namespace pellix::platform::documents {
namespace {

struct Guess {
  CLD2::Language dominant = CLD2::UNKNOWN_LANGUAGE;
  CLD2::Language languages[3] = {CLD2::UNKNOWN_LANGUAGE, CLD2::UNKNOWN_LANGUAGE,
                                 CLD2::UNKNOWN_LANGUAGE};
  int percents[3] = {0, 0, 0};
};

Guess guess(std::string_view text) {
  Guess result;
  if (text.empty()) return result;
  double scores[3] = {0, 0, 0};
  int text_bytes = 0;
  bool reliable = false;
  int valid_prefix = 0;
  // CLD2 refuses a text that is not interchange-valid UTF-8 as a whole: one DEL, C1 control or
  // noncharacter anywhere in it, and the guess is none, as for an empty text. The valid prefix
  // it reports is not judged on its own.
  result.dominant = CLD2::ExtDetectLanguageSummaryCheckUTF8(
      text.data(), static_cast<int>(std::min<std::size_t>(text.size(), 1 << 30)), true, nullptr, 0,
      result.languages, result.percents, scores, nullptr, &text_bytes, &reliable, &valid_prefix);
  return result;
}

}  // namespace

LanguageGuess guess_language(std::string_view text) {
  const Guess result = guess(text);
  LanguageGuess answer;
  const std::string_view code = CLD2::LanguageCode(result.dominant);
  if (code == "ja") answer.language = records::RecognitionLanguage::Japanese;
  if (code == "en") answer.language = records::RecognitionLanguage::English;
  std::vector<records::LanguageCandidate>& candidates = answer.candidates;
  for (int i = 0; i < 3; ++i) {
    if (result.languages[i] == CLD2::UNKNOWN_LANGUAGE || result.percents[i] <= 0) continue;
    candidates.push_back({std::string(CLD2::LanguageCode(result.languages[i])),
                          std::clamp(result.percents[i] / 100.0, 0.0, 1.0)});
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.confidence != b.confidence) return a.confidence > b.confidence;
    return a.language < b.language;
  });
  if (candidates.size() > 5) candidates.resize(5);
  return answer;
}

std::string_view trim_white_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace pellix::platform::documents
