// The screen settings in both key spellings: the defaults of absent members, the on-device
// model filled in for the on-device provider, the language in any letter case, and what fails.

#include <gtest/gtest.h>

#include "bridge/screen_settings.h"

namespace pellix::bridge {
namespace {

using Json = nlohmann::json;

// The smallest object that reads. All its values but `translate` differ from
// default_screen_settings_record, so a reader that ignored the object could not pass.
Json required_only(SettingsKeys keys) {
  const bool stored = keys == SettingsKeys::stored;
  return Json{{stored ? "targetLanguage" : "target_language", "English"},
              {"translate", true},
              {"summarize", false},
              {stored ? "summaryScope" : "summary_scope", "cumulative"},
              {stored ? "templateId" : "template_id", "meeting"}};
}

TEST(ScreenSettingsRecord, AbsentMembersTakeTheirDefaultsInBothSpellings) {
  for (const SettingsKeys keys : {SettingsKeys::engine, SettingsKeys::stored}) {
    const auto read = screen_settings_from(required_only(keys), keys);
    ASSERT_TRUE(read);
    ScreenSettings expected(RecognitionLanguage::english, true, false, SummaryScope::cumulative,
                            "meeting");
    // `expected` gets its other fields from the same initializers as the reader's result, so the
    // checks below pin the model ids and the source text flag to literal values.
    EXPECT_EQ(*read, expected);
    EXPECT_EQ(read->translation_options, TranslationOptions{});
    EXPECT_TRUE(read->include_source_text);
    EXPECT_EQ(read->translation_inference.model, "apple.translation.system-default");
    EXPECT_EQ(read->summary_inference.model, "apple.foundation.system-default");
    // Written and read back unchanged.
    EXPECT_EQ(screen_settings_from(to_json(*read, keys), keys), read);
  }
}

TEST(ScreenSettingsRecord, MembersAreReadByTheirRules) {
  // `patch` is laid over the smallest stored object. When `reads` is false the last two fields are
  // not looked at.
  struct Case {
    const char* name;
    Json patch;
    bool reads;
    std::optional<std::string> translation_model;
    bool include_source_text;
  };
  const Case kCases[] = {
      {"apple without model", {{"translationInference", {{"provider", "apple"}}}}, true,
       "apple.translation.system-default", true},
      {"apple with model",
       {{"translationInference", {{"provider", "apple"}, {"model", "apple.x"}}}}, true, "apple.x",
       true},
      {"other provider without model", {{"translationInference", {{"provider", "codex"}}}}, true,
       std::nullopt, true},
      {"include null", {{"includeSourceText", nullptr}}, true,
       "apple.translation.system-default", true},
      {"include false", {{"includeSourceText", false}}, true, "apple.translation.system-default",
       false},
      {"language in capitals", {{"targetLanguage", "ENGLISH"}}, true,
       "apple.translation.system-default", true},
      {"options null", {{"translationOptions", nullptr}}, false, std::nullopt, true},
      {"unknown scope", {{"summaryScope", "weekly"}}, false, std::nullopt, true},
      {"unknown language", {{"targetLanguage", "French"}}, false, std::nullopt, true},
      {"missing template", {{"templateId", nullptr}}, false, std::nullopt, true},
  };
  for (const Case& c : kCases) {
    Json object = required_only(SettingsKeys::stored);
    // A merge patch treats null as "remove this key". That suits the missing template, but the
    // options and the source text flag need a real null in the object, so it is put back below;
    // otherwise those cases would only test an absent member.
    object.merge_patch(c.patch);
    if (c.patch.contains("templateId")) object.erase("templateId");
    if (c.patch.contains("translationOptions")) object["translationOptions"] = nullptr;
    if (c.patch.contains("includeSourceText")) {
      object["includeSourceText"] = c.patch["includeSourceText"];
    }
    const auto read = screen_settings_from(object, SettingsKeys::stored);
    // A mismatch ends the whole test, so the cases after it do not run; the name tells which one
    // stopped it.
    ASSERT_EQ(read.has_value(), c.reads) << c.name;
    if (!read) continue;
    EXPECT_EQ(read->translation_inference.model, c.translation_model) << c.name;
    EXPECT_EQ(read->include_source_text, c.include_source_text) << c.name;
    // Holds for each case that reads, since the patches leave the language alone or give it as
    // "ENGLISH", which must read as the same value.
    EXPECT_EQ(read->target_language, RecognitionLanguage::english) << c.name;
  }
}

TEST(ScreenSettingsRecord, TheLanguageIsWrittenCapitalisedAndTheOtherSpellingDoesNotRead) {
  const Json written = to_json(default_screen_settings_record(), SettingsKeys::stored);
  EXPECT_EQ(written["targetLanguage"], "Japanese");
  // The default selection has no effort, and its key must be missing, not null.
  EXPECT_FALSE(written["translationInference"].contains("effort"));
  // The engine's spelling lacks the stored form's required members.
  EXPECT_FALSE(screen_settings_from(required_only(SettingsKeys::engine), SettingsKeys::stored));
}

}  // namespace
}  // namespace pellix::bridge
