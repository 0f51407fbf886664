/*
 * Holds the fixed table of built-in translation styles and decides whether a user's style or a
 * translation request is acceptable. body() and styles() read the same table: the first hands out
 * the instruction for an id, the second builds records that leave the instruction out.
 * validate_custom() checks the text of a user's style, while validate() checks one request against
 * a style its caller has already looked up. Both checks return an empty success or an InvalidInput
 * error carrying a fixed code, and no state is kept between calls.
 */
#include "core/translation/policy.h"

#include <array>
#include <string>

#include "core/manual/translation_conditions.h"
#include "core/text/utf8.h"

namespace pellix::translation::policy {

namespace {

using records::RecognitionLanguage;

// The views point at string literals, which live as long as the program, so body() can return one
// without copying.
struct BuiltinStyle {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  // May be empty, as it is for "standard"; an empty instruction still belongs to a known style.
  std::string_view instruction;
  // When true, styles() lists Japanese as the one language, and validate() then refuses the style
  // for an English target.
  bool japanese_only;
};

// A constant of the program, never stored: the styles store refuses to save or delete under
// these ids.
constexpr std::array<BuiltinStyle, 17> kBuiltinStyles = {{
    {"standard", "標準", "原文の調子と構造を保ちます", "", false},
    {"polite", "丁寧", "礼儀正しい表現にします",
     "Use courteous, respectful wording without adding greetings or courtesies absent from the "
     "source.",
     false},
    {"casual", "カジュアル", "自然でくだけた表現にします",
     "Use relaxed everyday wording while retaining the source's degree of certainty and emotion.",
     false},
    {"friends", "友達とのチャット", "親しい相手に話す口調にします",
     "Use conversational wording appropriate for a familiar friend; do not invent shared "
     "experiences or emotional claims.",
     false},
    {"gen_z", "Z世代", "若者らしい軽い口調にします",
     "Use contemporary youthful phrasing where it conveys the same meaning; keep identifiers, "
     "numbers and technical terms intact.",
     false},
    {"forum", "掲示板", "オンラインの会話に合う口調にします",
     "Use a conversational online-discussion register. Preserve existing humor or irony but do "
     "not introduce either.",
     false},
    {"simple", "やさしい言葉", "情報を省かず平易にします",
     "Prefer familiar words and readable sentences without simplifying away any condition, "
     "distinction or fact.",
     false},
    {"business_email", "仕事メール", "仕事のメールに合う文体にします",
     "Use professional email wording within the existing paragraphs. Do not add a subject, "
     "salutation, closing or signature.",
     false},
    {"customer_support", "顧客対応", "配慮のある丁寧な表現にします",
     "Use considerate customer-support wording without adding apologies, promises, compensation "
     "or commitments.",
     false},
    {"administrative", "書類", "客観的で事務的な表現にします",
     "Use objective administrative wording and retain the exact scope of obligations and "
     "permissions.",
     false},
    {"social", "SNS投稿", "日常的な投稿に合う口調にします",
     "Use natural everyday social-post wording. Do not add hashtags, emoji, questions or "
     "invitations absent from the source.",
     false},
    {"ui", "UIラベル", "操作画面に合う明瞭な表現にします",
     "Use idiomatic interface terminology and concise wording without dropping qualifiers, values "
     "or actions.",
     false},
    {"catchy", "キャッチー", "伝わりやすい印象的な表現にします",
     "Prefer vivid, memorable wording for the same claim; do not exaggerate or add a slogan.",
     false},
    {"promotion", "SNS宣伝", "告知に合う表現にします",
     "Use engaging announcement wording without adding benefits, urgency, superlatives or calls "
     "to action.",
     false},
    {"academic", "論文", "専門性と客観性を保ちます",
     "Use precise academic terminology and retain every qualification, uncertainty and causal "
     "distinction.",
     false},
    {"kansai", "関西弁", "自然な関西の言い回しにします",
     "Use natural Kansai Japanese without caricature or additional jokes; keep technical terms "
     "and identifiers.",
     true},
    {"hiragana", "ひらがな", "日本語をひらがな中心で表します",
     "Write Japanese prose primarily in hiragana. Preserve numbers, URLs, code and exact "
     "identifiers; do not omit information.",
     true},
}};

// The code becomes the message of the error, which is how callers and tests tell one refusal from
// another.
core::UseCaseResult<void> refuse(std::string_view code) {
  return std::unexpected(core::UseCaseError::invalid_input(std::string(code)));
}

// Length is counted in characters, not bytes: 100 copies of "名" take 300 bytes of UTF-8 and still
// pass a limit of 100. A space, 99 letters and another space make 101 and fail.
bool valid_style_text(std::string_view text, std::uint64_t max_characters) {
  // The limit counts the text as typed; only emptiness looks through the white space.
  return !text::is_blank(text) && text::char_count(text) <= max_characters;
}

}  // namespace

// Callers must check for a value, not for emptiness: "standard" gives an empty text, an unknown id
// gives no value. Ids are compared byte for byte, so "Standard" and "gen-z" are unknown.
std::optional<std::string_view> body(std::string_view style_id) {
  for (const BuiltinStyle& style : kBuiltinStyles) {
    if (style.id == style_id) return style.instruction;
  }
  return std::nullopt;
}

// Each call builds a fresh list in table order, which the caller owns. The records' body stays
// unset, so the instruction has to come from body().
std::vector<records::TranslationStyle> styles() {
  std::vector<records::TranslationStyle> out;
  out.reserve(kBuiltinStyles.size());
  for (const BuiltinStyle& style : kBuiltinStyles) {
    records::TranslationStyle record;
    record.id = style.id;
    record.name = style.name;
    record.description = style.description;
    record.is_builtin = true;
    record.version = 1;
    record.languages = style.japanese_only
                           ? std::vector<RecognitionLanguage>{RecognitionLanguage::Japanese}
                           : std::vector<RecognitionLanguage>{RecognitionLanguage::Japanese,
                                                              RecognitionLanguage::English};
    out.push_back(std::move(record));
  }
  return out;
}

// Name and body share one code, so the caller learns that the pair was refused but not which half.
core::UseCaseResult<void> validate_custom(std::string_view name, std::string_view body) {
  if (!valid_style_text(name, kMaxStyleNameCharacters) ||
      !valid_style_text(body, kMaxStyleBodyCharacters)) {
    return refuse(kStyleInvalidNameOrBody);
  }
  return {};
}

// The order of the rules decides which code is reported when several are broken. The style is
// taken as given and not compared with the id in the options, so the caller must pass the one
// those options name.
core::UseCaseResult<void> validate(const records::TranslationSpecification& specification,
                                   RecognitionLanguage target, bool on_device,
                                   const records::TranslationStyle& style) {
  // A style that lists no languages leaves this false and is refused for every target.
  bool listed = false;
  for (const RecognitionLanguage language : style.languages) listed |= language == target;
  if (!listed) return refuse(kStyleLanguageUnsupported);
  const records::TranslationOptions& options = specification.options;
  // An English variant has no meaning for Japanese output. This comes before the on-device rule,
  // so a variant with a Japanese target gets the region code on either translator.
  if (target == RecognitionLanguage::Japanese &&
      options.english_variant != records::EnglishVariant::unspecified) {
    return refuse(kRegionRequiresEnglish);
  }
  // Runs for both translators and before the on-device rule, so an oversized hint is reported as
  // too large even where no hint is allowed.
  if (translation::exceeds_limits(specification.context)) {
    return refuse(kTranslationContextTooLarge);
  }
  // The on-device translator has no notion of style or context: anything but the defaults
  // would be silently ignored, so it is refused. A hint of spaces is still a hint.
  if (on_device &&
      (options != records::default_translation_options() || !specification.context.hint.empty() ||
       !specification.context.additional_instruction.empty())) {
    // Comparing the options as a whole catches a changed style, wording or region alike: "polite"
    // with everything else at its default ends here.
    return refuse(kOnDeviceOptionsUnsupported);
  }
  return {};
}

}  // namespace pellix::translation::policy
