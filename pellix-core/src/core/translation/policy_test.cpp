/*
 * Checks the built-in style table and the rules for custom styles and translation requests, mostly
 * at the edges of their limits. Two helpers carry the tables: code_of reduces a result to its
 * code, or "" on success, and style finds the built-in record that validate needs. The request
 * cases set the style, options, context, target and translator together, so they can show which
 * rule wins when several are broken.
 */
#include "core/translation/policy.h"

#include <gtest/gtest.h>

#include <string>

namespace pellix::translation::policy {
namespace {

using records::EnglishVariant;
using records::RecognitionLanguage;
using records::TranslationSpecification;
using records::TranslationWording;

// The count is in units, not bytes, so repeat("名", 100) is 100 characters in 300 bytes, which lets
// the cases tell a character limit from a byte limit.
std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

std::string code_of(const core::UseCaseResult<void>& result) {
  if (result) return "";
  // Policy refusals must be InvalidInput. A different kind fails the test, but the message is
  // still returned for the comparison.
  EXPECT_TRUE(result.error().is(core::UseCaseError::Kind::InvalidInput));
  return result.error().message();
}

records::TranslationStyle style(std::string_view id) {
  for (const records::TranslationStyle& s : styles()) {
    if (s.id == id) return s;
  }
  // Marks the test as failed without leaving the function, so a record must still be returned; a
  // misspelt id in a table then shows up under its own message.
  ADD_FAILURE() << "no built-in style " << id;
  return {};
}

TEST(TranslationPolicy, BodyMatchesBuiltinIdsExactly) {
  // An empty text and no value are different answers: "standard" is known but has nothing to
  // instruct.
  EXPECT_EQ(body("standard"), std::optional<std::string_view>(""));
  EXPECT_EQ(body("kansai"),
            std::optional<std::string_view>(
                "Use natural Kansai Japanese without caricature or additional jokes; keep "
                "technical terms and identifiers."));
  // Near misses: a capital letter, a hyphen in place of the underscore in "gen_z", the empty id
  // and an id that is not in the table.
  for (const std::string_view id : {"Standard", "gen-z", "", "custom-1"}) {
    EXPECT_EQ(body(id), std::nullopt) << id;
  }
  EXPECT_TRUE(body("gen_z").has_value());
}

TEST(TranslationPolicy, ListsSeventeenBuiltinStylesInOrder) {
  const auto all = styles();
  // Stops the test if the size is wrong, since front(), back() and all[15] below rely on it.
  ASSERT_EQ(all.size(), 17u);
  EXPECT_EQ(all.front().id, "standard");
  EXPECT_EQ(all.front().name, "標準");
  EXPECT_EQ(all.front().description, "原文の調子と構造を保ちます");
  EXPECT_EQ(all.back().id, "hiragana");
  for (const auto& s : all) {
    EXPECT_TRUE(s.is_builtin);
    EXPECT_EQ(s.version, 1u);
    // The listed record carries no instruction; the next check shows that the same id still finds
    // one through the function body().
    EXPECT_EQ(s.body, std::nullopt);
    EXPECT_TRUE(body(s.id).has_value()) << s.id;
    const bool japanese_only = s.id == "kansai" || s.id == "hiragana";
    // The order matters as well, because vectors compare element by element: Japanese comes before
    // English.
    const std::vector<RecognitionLanguage> expected =
        japanese_only ? std::vector{RecognitionLanguage::Japanese}
                      : std::vector{RecognitionLanguage::Japanese, RecognitionLanguage::English};
    EXPECT_EQ(s.languages, expected) << s.id;
  }
  // Index 15 is the last but one of 17. The exact JSON fixes the member order and shows that an
  // unset body is written as null, not left out.
  EXPECT_EQ(records::write_json(all[15]),
            R"({"id":"kansai","name":"関西弁","description":"自然な関西の言い回しにします",)"
            R"("is_builtin":true,"version":1,"languages":["Japanese"],"body":null})");
}

TEST(TranslationPolicy, ValidatesCustomStyleText) {
  struct Case {
    std::string name;
    std::string body;
    bool ok;
  };
  // Each limit is tried at its last accepted length and one beyond, 100 and 101 for the name, 4000
  // and 4001 for the body, with the other field kept valid so that a refusal has one cause.
  const Case cases[] = {
      {"My style", "Be brief.", true},
      {repeat("名", 100), "x", true},
      {repeat("名", 101), "x", false},
      {"   ", "x", false},
      {"\u3000", "x", false},
      {"", "x", false},
      {"n", repeat("b", 4000), true},
      {"n", repeat("b", 4001), false},
      {"n", " \n\t", false},
      // The limit counts untrimmed characters.
      {" " + repeat("a", 99) + " ", "x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(validate_custom(c.name, c.body)),
              c.ok ? "" : "translation_style_invalid_name_or_body")
        << c.name.size() << "/" << c.body.size();
  }
}

TEST(TranslationPolicy, ValidatesOptionsInRuleOrder) {
  struct Case {
    std::string_view label;
    std::string_view style_id;
    TranslationWording wording;
    EnglishVariant region;
    std::string hint;
    std::string additional;
    RecognitionLanguage target;
    bool on_device;
    std::string_view code;
  };
  const auto J = RecognitionLanguage::Japanese;
  const auto E = RecognitionLanguage::English;
  const auto natural = TranslationWording::natural;
  const auto unspecified = EnglishVariant::unspecified;
  // "kansai into English" breaks three rules at once: the language, a hint of 3000 characters
  // against a limit of 2000, and options on the device. The language code must win. Likewise, a
  // region into Japanese on the device gives the region code, while the same region into English
  // gets past that rule and fails as an on-device option.
  const Case cases[] = {
      {"defaults", "standard", natural, unspecified, "", "", E, false, ""},
      {"kansai into English", "kansai", natural, EnglishVariant::united_kingdom, repeat("h", 3000),
       "", E, true, "translation_style_language_unsupported"},
      {"kansai into Japanese", "kansai", natural, unspecified, "", "", J, false, ""},
      {"region into Japanese", "polite", natural, EnglishVariant::united_kingdom, "", "", J, false,
       "translation_region_requires_english"},
      {"region into English", "polite", natural, EnglishVariant::united_kingdom, "", "", E, false,
       ""},
      {"hint 2000", "standard", natural, unspecified, repeat("ヒ", 2000), "", E, false, ""},
      {"hint 2001", "standard", natural, unspecified, repeat("ヒ", 2001), "", E, false,
       "translation_context_too_large"},
      {"additional 4000", "standard", natural, unspecified, "", repeat("a", 4000), E, false, ""},
      {"additional 4001", "standard", natural, unspecified, "", repeat("a", 4001), E, false,
       "translation_context_too_large"},
      {"on-device defaults", "standard", natural, unspecified, "", "", J, true, ""},
      {"on-device hint of a space", "standard", natural, unspecified, " ", "", J, true,
       "apple_translation_options_unsupported"},
      {"on-device additional", "standard", natural, unspecified, "", "x", E, true,
       "apple_translation_options_unsupported"},
      {"on-device style", "polite", natural, unspecified, "", "", E, true,
       "apple_translation_options_unsupported"},
      {"on-device wording", "standard", TranslationWording::source, unspecified, "", "", E, true,
       "apple_translation_options_unsupported"},
      {"on-device region into English", "standard", natural, EnglishVariant::united_states, "", "",
       E, true, "apple_translation_options_unsupported"},
      {"on-device region into Japanese", "standard", natural, EnglishVariant::united_states, "", "",
       J, true, "translation_region_requires_english"},
  };
  for (const Case& c : cases) {
    TranslationSpecification spec;
    spec.options = {std::string(c.style_id), c.wording, c.region};
    spec.context = {c.hint, c.additional};
    // The style is looked up by the id that was put into the options, so the two agree as
    // validate() expects.
    EXPECT_EQ(code_of(validate(spec, c.target, c.on_device, style(c.style_id))), c.code) << c.label;
  }
}

}  // namespace
}  // namespace pellix::translation::policy
