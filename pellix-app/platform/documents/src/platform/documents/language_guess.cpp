#include "platform/documents/language_guess.h"

#include <cld2/public/compact_lang_det.h>

#include <algorithm>
#include <string>
#include <utility>

#include "records/utf8.h"

namespace pellix::platform::documents {
namespace {

struct Guess {
  CLD2::Language dominant = CLD2::UNKNOWN_LANGUAGE;
  CLD2::Language languages[3] = {CLD2::UNKNOWN_LANGUAGE, CLD2::UNKNOWN_LANGUAGE,
                                 CLD2::UNKNOWN_LANGUAGE};
  int percents[3] = {0, 0, 0};
};

// Whether CLD2 takes `cp` as interchange-valid text: not a control other than the usual white
// space, not a noncharacter (surrogates are not UTF-8 at all).
bool interchange_valid(char32_t cp) {
  if (cp < 0x20) return cp == '\t' || cp == '\n' || cp == '\r' || cp == '\f';
  if (cp >= 0x7F && cp <= 0x9F) return false;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  return cp <= 0x10FFFF;
}

// The code point of the well-formed UTF-8 sequence of `length` bytes that `text` starts with.
char32_t code_point_of(std::string_view text, std::size_t length) {
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = static_cast<unsigned char>(text[0]) & kLeadBits[length];
  for (std::size_t at = 1; at < length; ++at) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[at]) & 0x3F);
  }
  return cp;
}

// `text` with every character CLD2 refuses, and every byte that is not UTF-8, made a space: CLD2
// refuses a whole text for one of them (a DEL or a C1 control left in a PDF's page, say), where
// the rest of it still says its language.
std::string interchange_text(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = records::utf8_sequence_length(text, 0);
    if (length == 0 || !interchange_valid(code_point_of(text, length))) {
      kept.push_back(' ');
      text.remove_prefix(length == 0 ? 1 : length);
      continue;
    }
    kept.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  return kept;
}

// CLD2's guess, or none where it refuses the text, with the length of the prefix it found valid.
Guess cld2_guess(std::string_view text, int& valid_prefix) {
  Guess result;
  double scores[3] = {0, 0, 0};
  int text_bytes = 0;
  bool reliable = false;
  valid_prefix = 0;
  result.dominant = CLD2::ExtDetectLanguageSummaryCheckUTF8(
      text.data(), static_cast<int>(std::min<std::size_t>(text.size(), 1 << 30)), true, nullptr, 0,
      result.languages, result.percents, scores, nullptr, &text_bytes, &reliable, &valid_prefix);
  return result;
}

Guess guess(std::string_view text) {
  if (text.empty()) return {};
  int valid_prefix = 0;
  Guess result = cld2_guess(text, valid_prefix);
  if (static_cast<std::size_t>(valid_prefix) >= std::min<std::size_t>(text.size(), 1 << 30)) {
    return result;
  }
  // Refused: the text is judged with what CLD2 cannot take made white space, and should CLD2
  // still refuse it, on the prefix it found valid. A guess is only evidence.
  const std::string kept = interchange_text(text);
  result = cld2_guess(kept, valid_prefix);
  if (static_cast<std::size_t>(valid_prefix) >= std::min<std::size_t>(kept.size(), 1 << 30)) {
    return result;
  }
  return cld2_guess(std::string_view(kept).substr(0, static_cast<std::size_t>(valid_prefix)),
                    valid_prefix);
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
