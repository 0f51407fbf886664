/*
 * Pins how the screen capture records are written to JSON and read back: exact texts, defaults for
 * absent keys, the shorter positional forms, and the wording and column of failures. The tests
 * share a few builders. `bare_item` gives a plain item and `full_item` starts from it and fills in
 * the optional values, while `item_elements` and `item_array` give an item as positional text cut
 * to a wanted length. Expected texts are spelled out as literals, so a changed key, key order or
 * default in the records shows up here as a failing comparison.
 */
#include "records/capture_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/record_test_support.h"
#include "records/utf8.h"

namespace pellix::records {
namespace {

using testing::expect_failures;
using testing::expect_round_trip;
using testing::read_failure;

// The five settings keys that have no default, without the enclosing braces, so that a test can
// wrap them as they are or append further keys before closing the object.
constexpr std::string_view kRequiredSettings =
    R"("target_language":"Japanese","translate":true,"summarize":false,)"
    R"("summary_scope":"current","template_id":"general")";

// Aggregate initialization goes by the declaration order of `ScreenSettings`, so a member added or
// moved there has to be followed here. The four fields that have a default all get another value,
// so a reader that fell back to a default would fail the round trip.
ScreenSettings sample_settings() {
  return ScreenSettings{
      TranslationOptions{"formal", TranslationWording::source, EnglishVariant::united_states},
      false,
      RecognitionLanguage::English,
      true,
      true,
      SummaryScope::cumulative,
      "meeting",
      InferenceSelection{"claude", "sonnet", "high", InferenceSpeed::fast},
      InferenceSelection{"codex", std::nullopt, std::nullopt, InferenceSpeed::standard}};
}

// A negative origin, fractions that a double holds exactly (0.5 and 480.25) and a title outside
// ASCII: the expected text of this target can then be compared character by character.
ScreenTarget window_target() {
  return ScreenTarget{ScreenTargetKind::window, 2, 77, ScreenRect{-100.0, 0.5, 640.0, 480.25},
                      "エディタ"};
}

// Sets the fields that have no natural empty value and leaves the optional ones unset, so writing
// this item shows what absent values look like.
CaptureItem bare_item() {
  CaptureItem item;
  item.id = "item-1";
  item.kind = CaptureKind::snapshot;
  item.title = "Shot";
  item.created_at_ms = 1700000000000;
  item.save_behavior = SaveBehavior::ask;
  item.retention = RetentionState::temporary;
  item.state = ScreenState::ready;
  // These are the values that `kRequiredSettings` reads as once the defaults are filled in, here
  // written out in full.
  item.settings = ScreenSettings{default_translation_options(),
                                 true,
                                 RecognitionLanguage::Japanese,
                                 true,
                                 false,
                                 SummaryScope::current,
                                 "general",
                                 default_translation_selection(),
                                 default_inference_selection()};
  item.revision = 3;
  return item;
}

// Gives a value to each optional field of the item and turns each defaulted one away from its
// default, so a field lost on the way through JSON makes the round trip unequal.
CaptureItem full_item() {
  CaptureItem item = bare_item();
  item.kind = CaptureKind::screen;
  item.media_retention = MediaRetentionState::discard_pending;
  item.source_available = false;
  item.media_error = "disk full";
  item.state = ScreenState::needs_recovery;
  item.target = window_target();
  item.settings = sample_settings();
  item.epoch = 5;
  item.latest_source_id = "src";
  // The largest 64-bit unsigned value, 2^64 - 1. It would not survive a detour through a double or
  // a signed integer.
  item.duration_ns = 18446744073709551615ULL;
  item.image_path = "captures/item-1/image.png";
  item.video_path = "captures/item-1/video.mp4";
  item.audio_recording_id = "rec";
  item.parent_id = "parent";
  item.document_id = "doc";
  item.error = "boom";
  item.recovered = true;
  item.history_complete = false;
  return item;
}

// The elements of a positional capture item, one JSON text per field.
std::vector<std::string> item_elements() {
  // The order has to match the field list of `CaptureItem`, since a positional form has no keys to
  // go by. The last element is `false` because the default of `history_complete` is true: that
  // tells an element that was read from one that was filled in.
  return {R"("i")",     R"("audio")",   R"("t")",   "1",    R"("save")", R"("saved")",
          R"("saved")", "true",         "null",     R"("ready")", "null",
          "{" + std::string(kRequiredSettings) + "}",
          "0",          "null",         "0",        "null", "null",      "null",
          "null",       "null",         "null",     "false", "9",        "false"};
}

// Joins the first `count` elements into one array. `count` may be at most 24, the number of
// elements; 0 gives `[]`.
std::string item_array(std::size_t count) {
  const auto elements = item_elements();
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ",";
    text += elements[i];
  }
  return text + "]";
}

// `OcrRequest` goes through twice, with and without a media path, because the absent path is
// written as null and has to come back as absent.
TEST(CaptureRecords, RoundTripThroughTextAndParsedValue) {
  expect_round_trip(bare_item());
  expect_round_trip(full_item());
  expect_round_trip(ScreenStart{window_target(), true, ScreenAudio::both, 3840, 2160,
                                sample_settings()});
  expect_round_trip(ScreenFrame{"item-1", 0, 42, 1500000000, "frame-handle"});
  expect_round_trip(OcrRequest{"req", ScreenFrame{"i", 1, 2, 3, "h"}, "captures/i/video.mp4"});
  expect_round_trip(OcrRequest{"req", ScreenFrame{"i", 1, 2, 3, "h"}, std::nullopt});
}

// The library's walk reads a stored item's text without checking its UTF-8 first, on the word
// of the reader: an ill-formed sequence anywhere (a key, a value, a field it skips, between
// tokens) makes the text unreadable.
TEST(CaptureRecords, NoTextWithIllFormedUtf8AnywhereReads) {
  std::string with_skipped = write_json(full_item());
  // Position 1 is just after the opening brace, so the unknown key comes before the known ones.
  // Its nested value holds text outside ASCII, which puts multi-byte characters inside content
  // that the reader skips.
  with_skipped.insert(1, R"("later":{"note":"é","list":["x",1,{"deep":"ü"}]},)");
  const std::vector<std::string> kBodies = {write_json(full_item()), with_skipped, item_array(24)};
  // In order: a byte that UTF-8 does not use, a lone continuation byte, an overlong form of `/`, a
  // surrogate half, a code point above U+10FFFF and a three-byte character cut short after two.
  const std::vector<std::string> kIllFormed = {
      "\xff", "\x80", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe3\x81"};
  for (const auto& body : kBodies) {
    // The untouched body has to read first; otherwise the failures expected below would prove
    // nothing about the inserted bytes.
    ASSERT_TRUE(read_json<CaptureItem>(body)) << body;
    // The bound is inclusive, so bad bytes are also put after the last character of the body.
    for (std::size_t at = 0; at <= body.size(); ++at) {
      std::vector<std::string> texts;
      for (const auto& bad : kIllFormed)
        texts.push_back(body.substr(0, at) + bad + body.substr(at));
      // Besides inserting, overwrites one byte, which can break a multi-byte character or remove a
      // quote or bracket. There is nothing to overwrite at the end position.
      if (at < body.size()) texts.push_back(body.substr(0, at) + "\xff" + body.substr(at + 1));
      for (const auto& text : texts) {
        // A text counts here only if the validator calls it ill-formed, so the expectation below
        // is purely about bad UTF-8.
        if (is_valid_utf8(text)) continue;
        EXPECT_FALSE(read_json<CaptureItem>(text)) << at << ": " << text;
      }
    }
  }
}

// Compares whole texts, which fixes the key order as well as the values. Absent optionals appear
// as `null` rather than being left out.
TEST(CaptureRecords, WritesEveryKeyWithNullForAbsentValues) {
  EXPECT_EQ(
      write_json(bare_item()),
      R"({"id":"item-1","kind":"snapshot","title":"Shot","created_at_ms":1700000000000,)"
      R"("save_behavior":"ask","retention":"temporary","media_retention":"temporary",)"
      R"("source_available":true,"media_error":null,"state":"ready","target":null,)"
      R"("settings":{"translation_options":{"style_id":"standard","wording":"natural",)"
      R"("english_variant":"unspecified"},"include_source_text":true,)"
      R"("target_language":"Japanese","translate":true,"summarize":false,)"
      R"("summary_scope":"current","template_id":"general","translation_inference":)"
      R"({"provider":"apple","model":"apple.translation.system-default","effort":null,)"
      R"("speed":"standard"},"summary_inference":{"provider":"apple",)"
      R"("model":"apple.foundation.system-default","effort":null,"speed":"standard"}},)"
      R"("epoch":0,"latest_source_id":null,"duration_ns":0,"image_path":null,"video_path":null,)"
      R"("audio_recording_id":null,"parent_id":null,"document_id":null,"error":null,)"
      R"("recovered":false,"revision":3,"history_complete":true})");
  // Whole doubles keep their fraction, as in `640.0`, while the integer fields have none.
  EXPECT_EQ(write_json(window_target()),
            R"({"kind":"window","display_id":2,"window_id":77,)"
            R"("rect":{"x":-100.0,"y":0.5,"width":640.0,"height":480.25},"title":"エディタ"})");
  EXPECT_EQ(write_json(OcrRequest{"r", ScreenFrame{"i", 1, 2, 3, "h"}, std::nullopt}),
            R"({"request_id":"r","frame":{"item_id":"i","epoch":1,"sequence":2,"time_ns":3,)"
            R"("handle":"h"},"media_path":null})");
}

TEST(CaptureRecords, AbsentKeysTakeTheirDefaults) {
  // A capture item without the later keys.
  const std::string minimal_item =
      R"({"id":"i","kind":"audio","title":"t","created_at_ms":1,"save_behavior":"save",)"
      R"("retention":"saved","state":"ready","settings":{)" +
      std::string(kRequiredSettings) + R"(},"epoch":0,"duration_ns":0,"recovered":false,)"
      R"("revision":9,"note":"ignored"})";
  const auto item = read_json<CaptureItem>(minimal_item);
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(item->media_retention, MediaRetentionState::temporary);
  EXPECT_TRUE(item->source_available);
  EXPECT_TRUE(item->history_complete);
  // `target` is not marked as omissible, yet in the object form its missing key reads as no
  // target. The positional form is stricter and needs an element for it, as the failure with ten
  // elements shows.
  EXPECT_EQ(item->target, std::nullopt);
  EXPECT_EQ(item->media_error, std::nullopt);

  // Settings holding only the required keys.
  const auto settings = read_json<ScreenSettings>("{" + std::string(kRequiredSettings) + "}");
  ASSERT_TRUE(settings) << settings.error().text();
  EXPECT_EQ(settings->translation_options, default_translation_options());
  EXPECT_TRUE(settings->include_source_text);
  EXPECT_EQ(settings->translation_inference, default_translation_selection());
  EXPECT_EQ(settings->summary_inference, default_inference_selection());
  // Compares with the literal as well, because the check against `default_translation_selection()`
  // would still pass if that function began to return another model.
  EXPECT_EQ(settings->translation_inference.model, "apple.translation.system-default");

  // The positional forms leave defaulted and omissible fields off their end.
  const auto item23 = read_json<CaptureItem>(item_array(23));
  // With 23 elements the last one read is `revision`, so `history_complete` takes its default. The
  // 24-element text that follows carries `false`, which must win over the default.
  ASSERT_TRUE(item23) << item23.error().text();
  EXPECT_TRUE(item23->history_complete);
  EXPECT_EQ(item23->revision, 9u);
  const auto item24 = read_json<CaptureItem>(item_array(24));
  ASSERT_TRUE(item24) << item24.error().text();
  EXPECT_FALSE(item24->history_complete);

  // The nested rectangle is positional too, and its whole numbers read as doubles. The null in
  // third place stands for the absent window id and cannot be dropped, since the elements after it
  // would shift.
  const std::string target7 = R"(["window",1,null,[0,0,10,5.5],"w"])";
  EXPECT_EQ(read_json<ScreenTarget>(target7)->window_id, std::nullopt);
  EXPECT_EQ(read_json<ScreenTarget>(target7)->rect, (ScreenRect{0, 0, 10, 5.5}));
  const std::string settings7 =
      R"([{"style_id":"s","wording":"source","english_variant":"unspecified"},false,)"
      R"("English",false,true,"cumulative","g"])";
  const auto seven = read_json<ScreenSettings>(settings7);
  ASSERT_TRUE(seven) << seven.error().text();
  EXPECT_FALSE(seven->include_source_text);
  EXPECT_EQ(seven->translation_inference, default_translation_selection());
  // Drops the closing bracket to append an eighth element. The translation selection is then read
  // from the text, while the ninth field, the summary selection, still falls back to its default.
  const auto eight = read_json<ScreenSettings>(
      settings7.substr(0, settings7.size() - 1) + R"(,{"provider":"codex"}])");
  ASSERT_TRUE(eight) << eight.error().text();
  EXPECT_EQ(eight->translation_inference.provider, "codex");
  EXPECT_EQ(eight->summary_inference, default_inference_selection());
}

// Columns count from 1 and point at where the reader stopped. For `{"kind":"Screen"}` that is 16,
// the closing quote of the unknown name; a repeated key is reported at its own closing quote, and
// a missing field at the closing brace.
TEST(CaptureRecords, ReportsFailuresWithTheirTexts) {
  // A body with the PascalCase recording state in place of the capture state.
  std::string pascal_state = write_json(bare_item());
  // The 7 is the length of `"ready"` with its quotes. `Failed` is refused although `failed` is a
  // variant, so case matters.
  pascal_state.replace(pascal_state.find(R"("ready")"), 7, R"("Failed")");
  // Left without its closing brace so that entries below can append a key. They set defaulted keys
  // to null, which fails: a default stands in for an absent key, not for a null value.
  const std::string settings_prefix = "{" + std::string(kRequiredSettings);
  // The number in an `invalid length` message is the index of the first missing field that may not
  // be left out, which can be above the element count. With 13 elements, index 13
  // (`latest_source_id`) may be omitted, so index 14 (`duration_ns`) is reported. With 6, indexes
  // 6 to 8 are filled in and `state` at 9 is named. An empty settings array reports 2, since its
  // first two fields have defaults.
  expect_failures({
      {read_failure<CaptureItem>, pascal_state,
       "unknown variant `Failed`, expected one of `capturing`, `finalizing`, `ready`, "
       "`needs_recovery`, `failed` at line 1 column 213"},
      {read_failure<CaptureItem>, R"({"kind":"Screen"})",
       "unknown variant `Screen`, expected one of `audio`, `snapshot`, `screen` at line 1 column "
       "16"},
      {read_failure<CaptureItem>,
       R"({"id":"i","kind":"audio","title":"t","created_at_ms":1,"retention":"saved"})",
       "missing field `save_behavior` at line 1 column 75"},
      {read_failure<CaptureItem>, item_array(22),
       "invalid length 22, expected struct CaptureItem with 24 elements at line 1 column 226"},
      {read_failure<CaptureItem>, item_array(13),
       "invalid length 14, expected struct CaptureItem with 24 elements at line 1 column 183"},
      {read_failure<CaptureItem>, item_array(6),
       "invalid length 9, expected struct CaptureItem with 24 elements at line 1 column 34"},
      {read_failure<CaptureItem>, item_array(10),
       "invalid length 10, expected struct CaptureItem with 24 elements at line 1 column 60"},
      {read_failure<ScreenTarget>, R"(["window",1,null,[0,0,10,5.5]])",
       "invalid length 4, expected struct ScreenTarget with 5 elements at line 1 column 30"},
      {read_failure<ScreenTarget>, R"({"window_id":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 23"},
      {read_failure<ScreenTarget>, R"({"display_id":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 24"},
      {read_failure<ScreenTarget>, R"({"window_id":null,"window_id":1})",
       "duplicate field `window_id` at line 1 column 29"},
      {read_failure<ScreenRect>, R"({"x":0,"y":0,"width":10})",
       "missing field `height` at line 1 column 24"},
      {read_failure<ScreenRect>, R"({"x":0,"extra":[{"a":[]}],"x":1})",
       "duplicate field `x` at line 1 column 29"},
      {read_failure<ScreenRect>, R"({"x":"0"})",
       "invalid type: string \"0\", expected f64 at line 1 column 8"},
      {read_failure<ScreenRect>, "[1e99999999990,0,0,0]",
       "number out of range at line 1 column 13"},
      {read_failure<ScreenSettings>, "[]",
       "invalid length 2, expected struct ScreenSettings with 9 elements at line 1 column 2"},
      {read_failure<ScreenSettings>, settings_prefix + R"(,"include_source_text":null})",
       "invalid type: null, expected a boolean at line 1 column 141"},
      {read_failure<ScreenSettings>, settings_prefix + R"(,"translation_inference":null})",
       "invalid type: null, expected struct InferenceSelection at line 1 column 143"},
      {read_failure<ScreenStart>, R"({"target":["display",1,null,[0,0,1,1],"d"],"snapshot":true,)"
                                  R"("audio":"none","width":1,"height":1})",
       "missing field `settings` at line 1 column 95"},
      {read_failure<ScreenStart>, R"({"width":-1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {read_failure<ScreenStart>, R"({"height":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 13"},
      {read_failure<ScreenStart>, R"({"audio":"mic"})",
       "unknown variant `mic`, expected one of `none`, `microphone`, `system`, `both` at line 1 "
       "column 14"},
      {read_failure<ScreenFrame>, R"({"time_ns":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 13"},
      {read_failure<ScreenFrame>, R"({"item_id":"i","epoch":0,"sequence":1,"time_ns":2})",
       "missing field `handle` at line 1 column 50"},
      {read_failure<OcrRequest>, R"({"request_id":"r"})",
       "missing field `frame` at line 1 column 18"},
  });
}

}  // namespace
}  // namespace pellix::records
