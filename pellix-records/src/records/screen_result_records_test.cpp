/*
 * Pins down how screen results, translation requests, visual job requests and visual work are read
 * and written as JSON. Builder functions and shared JSON fragments supply the inputs. The tests
 * then check round trips, the exact written text, the values given to absent keys, and the exact
 * failure messages. Records are read both as objects with named keys and as arrays whose elements
 * follow the PELLIX_RECORD order, and the two forms differ in what may be left out. Failure texts
 * include a column, so editing a shared fragment or reordering fields shifts the expected numbers.
 */
#include "records/screen_result_records.h"

#include <string>

#include <gtest/gtest.h>

#include "records/record_test_support.h"

namespace pellix::records {
namespace {

using testing::expect_failures;
using testing::expect_round_trip;
using testing::read_failure;

// The ten required keys of a screen result.
constexpr std::string_view kRequiredResult =
    R"("id":"r","job_id":"j","item_id":"i","document_ids":[],"scope":"current",)"
    R"("language":"Japanese","translations":[],"created_at_ms":5,"template_id":"general",)"
    R"("template_version":1)";

// A result with every member set except `summary`, so the round trip covers the keys that
// summary_result() leaves at null or out of the text.
ScreenResult translation_result() {
  ScreenResult result;
  result.translation_fingerprint = "fp";
  result.id = "r1";
  result.job_id = "j1";
  result.item_id = "i1";
  result.document_ids = {"d1", "d2"};
  result.scope = SummaryScope::current;
  result.language = RecognitionLanguage::English;
  // Four values unlike those of default_inference_selection(), so a reader that wrongly fell back
  // to the default would show up as an unequal record.
  result.inference = InferenceSelection{"claude", "opus", "high", InferenceSpeed::fast};
  result.runtime_version = "2.1";
  // One count present and one absent: each is optional on its own.
  result.usage = GenerationUsage{120, std::nullopt};
  // The second block has no source text, so a single list holds both written shapes, with and
  // without the "source_text" key.
  result.translations = {TranslatedBlock{"b1", "こんにちは", "Hello"},
                         TranslatedBlock{"b2", std::nullopt, "World"}};
  // The line break has to be escaped inside a JSON string and restored on reading.
  result.translation_text = "Hello\nWorld";
  result.provenance = InputProvenance{
      "src", {ArtifactRef{"a", "i1", ArtifactContract::ocr_document, "src"}}, "screen"};
  result.created_at_ms = 1700000000000;
  result.template_id = "general";
  result.template_version = 2;
  return result;
}

// A result with only the summary side filled. Members not assigned here keep their initial values,
// which WritesTheCompactForm spells out: `created_at_ms` and `template_version` as 0, the usage
// counts as null, the provenance empty.
ScreenResult summary_result() {
  ScreenResult result;
  result.id = "r2";
  result.job_id = "j2";
  result.item_id = "i1";
  result.scope = SummaryScope::cumulative;
  result.language = RecognitionLanguage::Japanese;
  // Set by hand because the struct's member has no initializer naming this selection; the codec's
  // with_default supplies it for a body that lacks the key.
  result.inference = default_inference_selection();
  result.summary = "# 要約";
  result.template_id = "meeting";
  return result;
}

TEST(ScreenResultRecords, RoundTripThroughTextAndParsedValue) {
  expect_round_trip(translation_result());
  expect_round_trip(summary_result());
  expect_round_trip(TranslationRequest{
      "req", RecognitionLanguage::English,
      {TextBlock{"b1", "猫", ScreenRect{1, 2, 3, 4}, 0.5, RecognitionLanguage::Japanese,
                 std::nullopt}},
      {TranslationLanguage{"b1", RecognitionLanguage::Japanese, false}}});
  // The two requests between them cover a frame present and absent, and `live` false and true.
  expect_round_trip(VisualJobRequest{"item", AIKind::recognition, SummaryScope::current,
                                     ScreenFrame{"item", 1, 2, 3, "h"}, false});
  expect_round_trip(
      VisualJobRequest{"item", AIKind::summary, SummaryScope::cumulative, std::nullopt, true});
}

TEST(ScreenResultRecords, WritesTheCompactForm) {
  struct Case {
    std::string written;
    std::string_view expected;
  };
  // The 34 characters kept from the translation result are just enough to show the fingerprint
  // coming first: the brace, key, value and comma take 32, and the last two are the opening of
  // "id".
  const Case kCases[] = {
      {write_json(summary_result()),
       R"({"id":"r2","job_id":"j2","item_id":"i1","document_ids":[],"scope":"cumulative",)"
       R"("language":"Japanese","inference":{"provider":"apple",)"
       R"("model":"apple.foundation.system-default","effort":null,"speed":"standard"},)"
       R"("runtime_version":null,"usage":{"input_tokens":null,"output_tokens":null},)"
       R"("translations":[],"translation_text":null,"provenance":{"source_id":"",)"
       R"("artifacts":[],"flow":null},"summary":"# 要約","created_at_ms":0,)"
       R"("template_id":"meeting","template_version":0})"},
      {write_json(translation_result()).substr(0, 34),
       R"({"translation_fingerprint":"fp","i)"},
      {write_json(TranslatedBlock{"b", std::nullopt, "t"}), R"({"block_id":"b","text":"t"})"},
      {write_json(TranslatedBlock{"b", "s", "t"}),
       R"({"block_id":"b","source_text":"s","text":"t"})"},
      {write_json(TranslationRequest{"q", RecognitionLanguage::Japanese, {}, {}}),
       R"({"request_id":"q","target_language":"Japanese","blocks":[],"resolved_languages":[]})"},
      {write_json(VisualJobRequest{"o", AIKind::translation, SummaryScope::current, std::nullopt,
                                   false}),
       R"({"owner_id":"o","kind":"translation","scope":"current","frame":null,"live":false})"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.written, c.expected);
  // The prefix check above stops long before this key, so it is looked for separately: a
  // translation must carry an explicit null here, not lose the key.
  EXPECT_NE(write_json(translation_result()).find(R"("summary":null)"), std::string::npos);
}

TEST(ScreenResultRecords, AbsentKeysTakeTheirDefaults) {
  // "summary" is missing too and still reads as none, although its field has no may_omit(). That
  // leniency holds for named keys only; the array form needs the element, as the length 13 case in
  // the failure test shows.
  const auto minimal = read_json<ScreenResult>("{" + std::string(kRequiredResult) + "}");
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_EQ(minimal->translation_fingerprint, std::nullopt);
  EXPECT_EQ(minimal->runtime_version, std::nullopt);
  EXPECT_EQ(minimal->translation_text, std::nullopt);
  EXPECT_EQ(minimal->summary, std::nullopt);
  EXPECT_EQ(minimal->inference, default_inference_selection());
  EXPECT_EQ(minimal->usage, GenerationUsage{});
  EXPECT_EQ(minimal->provenance, empty_input_provenance());

  // All 17 elements in declaration order, with null holding the place of absent optionals. The
  // nested inference array stops after three elements, leaving out the speed, and is still
  // accepted.
  const auto positional = read_json<ScreenResult>(
      R"([null,"r","j","i",[],"current","English",["apple",null,null],null,[null,null],)"
      R"([["b",null,"t"]],null,["s",[],null],null,1,"g",2])");
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->provenance.source_id, "s");
  EXPECT_EQ(positional->translations, (std::vector<TranslatedBlock>{{"b", std::nullopt, "t"}}));

  EXPECT_EQ(read_json<TranslatedBlock>(R"(["b",null,"t"])"),
            (TranslatedBlock{"b", std::nullopt, "t"}));
  // An explicit null is read as none even though the writer would drop the key, so this text is
  // valid input but not what writing the record gives back.
  EXPECT_EQ(read_json<TranslatedBlock>(R"({"block_id":"b","source_text":null,"text":"t"})"),
            (TranslatedBlock{"b", std::nullopt, "t"}));
  EXPECT_EQ(read_json<VisualJobRequest>(
                R"({"owner_id":"o","kind":"summary","scope":"current","frame":null,"live":true})")
                ->frame,
            std::nullopt);
}

// Each case gives a reader, an input and the exact text expected, with "<ok>" for input that must
// read. A wrong value is reported at its last character, a repeated key at its closing quote, and
// a missing field at the object's closing brace. When several fields are missing, the first in
// declaration order is named: the body without "translations" also lacks "created_at_ms". Unknown
// keys such as "itemId" are passed over, so the complaint is about `item_id`.
TEST(ScreenResultRecords, ReportsFailuresWithTheirTexts) {
  // Left without its closing brace so that each case can append one more key. It is 175 characters
  // long; adding `,"usage":null` makes 188, the column expected below, so a change to
  // kRequiredResult moves these columns.
  const std::string required = "{" + std::string(kRequiredResult);
  // For arrays, the reported length is the index of the first element that cannot be left out, not
  // always the number given. "[]" gives 1 because the fingerprint at index 0 may be omitted but
  // `id` may not. Nine elements give 10, since `usage` has a default and `translations` does not.
  // Eleven give 13, since `translation_text` and `provenance` can be filled in but `summary` must
  // be present.
  expect_failures({
      {read_failure<ScreenResult>, required + R"(,"provenance":null})",
       "invalid type: null, expected struct InputProvenance at line 1 column 193"},
      {read_failure<ScreenResult>, required + R"(,"usage":null})",
       "invalid type: null, expected struct GenerationUsage at line 1 column 188"},
      {read_failure<ScreenResult>, required + R"(,"summary":null})", "<ok>"},
      {read_failure<ScreenResult>, R"({"scope":"Current"})",
       "unknown variant `Current`, expected `current` or `cumulative` at line 1 column 18"},
      {read_failure<ScreenResult>,
       R"({"id":"r","job_id":"j","item_id":"i","document_ids":[],"scope":"current",)"
       R"("language":"Japanese","template_id":"g","template_version":1})",
       "missing field `translations` at line 1 column 134"},
      {read_failure<ScreenResult>,
       R"({"translation_fingerprint":null,"translation_fingerprint":"x"})",
       "duplicate field `translation_fingerprint` at line 1 column 57"},
      {read_failure<ScreenResult>,
       R"({"id":"r","job_id":"j","itemId":"i","document_ids":[],"scope":"current",)"
       R"("language":"Japanese","translations":[],"created_at_ms":5,"template_id":"g",)"
       R"("template_version":1})",
       "missing field `item_id` at line 1 column 169"},
      {read_failure<ScreenResult>, "[]",
       "invalid length 1, expected struct ScreenResult with 17 elements at line 1 column 2"},
      {read_failure<ScreenResult>, R"([null,"r","j","i",[],"current","English",["a",null,null],null])",
       "invalid length 10, expected struct ScreenResult with 17 elements at line 1 column 62"},
      {read_failure<ScreenResult>,
       R"([null,"r","j","i",[],"current","English",["a",null,null],null,[null,null],[]])",
       "invalid length 13, expected struct ScreenResult with 17 elements at line 1 column 77"},
      {read_failure<TranslatedBlock>, R"({"block_id":"b","source_text":"s"})",
       "missing field `text` at line 1 column 34"},
      {read_failure<TranslatedBlock>, R"(["b","t"])",
       "invalid length 2, expected struct TranslatedBlock with 3 elements at line 1 column 9"},
      {read_failure<TranslatedBlock>, "[]",
       "invalid length 0, expected struct TranslatedBlock with 3 elements at line 1 column 2"},
      {read_failure<VisualJobRequest>, R"({"owner_id":"o","kind":"summary","scope":"current"})",
       "missing field `live` at line 1 column 51"},
      {read_failure<VisualJobRequest>, R"(["o","summary","current"])",
       "invalid length 3, expected struct VisualJobRequest with 5 elements at line 1 column 25"},
      {read_failure<VisualJobRequest>, R"({"kind":"ocr"})",
       "unknown variant `ocr`, expected one of `transcription`, `recognition`, `translation`, "
       "`summary` at line 1 column 13"},
      {read_failure<TranslationRequest>, R"({"request_id":"q","target_language":"English",)"
                                         R"("blocks":[]})",
       "missing field `resolved_languages` at line 1 column 58"},
  });
}

// Leaves out the waiting reason, input version, inference, retry time and error, which the reader
// fills in. Its length counts towards the columns 303 and 212 expected in the visual work
// failures.
constexpr std::string_view kJob =
    R"({"id":"j","owner_id":"i","title":"t","kind":"translation","state":"Queued","live":false,)"
    R"("created_at_ms":1})";
// Has no "frame", which reads as none.
constexpr std::string_view kRequest =
    R"({"owner_id":"i","kind":"translation","scope":"current","live":false})";

// The seven keys a visual work body cannot do without.
std::string core_work_keys() {
  // Returned without the surrounding braces, so callers can add further keys before closing the
  // object.
  return R"("job":)" + std::string(kJob) + R"(,"request":)" + std::string(kRequest) +
         R"(,"documents":["d1"],"language":"English","template_id":"general",)"
         R"("template_version":1,"prompt":"p")";
}

// Sets every member, including all the optional ones, so the round trip reaches each nested record
// at least once.
VisualWork full_work() {
  VisualWork work;
  work.summary = SummarySnapshot{1,
                                 24000,
                                 SummaryInputStyle::screen,
                                 RuntimeBindingId::codex,
                                 RecognitionLanguage::Japanese,
                                 "task",
                                 "map",
                                 "final"};
  work.translation = TranslationSnapshot{1,
                                         RecognitionLanguage::English,
                                         default_translation_specification(),
                                         "Standard",
                                         1,
                                         "",
                                         false,
                                         false,
                                         ArtifactContract::plain_translation,
                                         false,
                                         true,
                                         1200,
                                         "src"};
  work.translation_input = TranslationInputPlan{"d1", "fp", {}, {}};
  // Values follow the order in which the job's keys are written, so the retry time comes before
  // the creation time; here it is 1000 ms later. The final value, the error, is none.
  work.job = AIJob{"j", "i", "Title", AIKind::translation, AnalysisJobState::WaitingForProvider,
                   "rate_limited", "v1", default_inference_selection(), 1700000001000, false,
                   1700000000000, std::nullopt};
  work.request = VisualJobRequest{"i", AIKind::translation, SummaryScope::current,
                                  ScreenFrame{"i", 2, 3, 4, "h"}, false};
  work.documents = {"d1"};
  work.language = RecognitionLanguage::English;
  work.template_id = "general";
  work.template_version = 1;
  work.prompt = "p";
  work.epoch = 2;
  work.manual = true;
  work.usage = GenerationUsage{10, 20};
  work.runtime_version = "os-26";
  work.plan_id = "plan";
  work.source = SourceSnapshot{"src", "i", ArtifactContract::image, 2, 3, 4,
                               ScreenFrame{"i", 2, 3, 4, "h"}, std::nullopt};
  work.input = InputBinding{InputBinding::Source{"src"}};
  work.output = ArtifactContract::plain_translation;
  work.flow = "screen_translation";
  return work;
}

TEST(VisualWorkRecord, RoundTripsAndWritesNullForAbsentValues) {
  expect_round_trip(full_work());
  // Starts from text rather than from VisualWork{}, so the job inside carries the inference
  // selection the reader filled in, as the expected text shows.
  VisualWork bare = *read_json<VisualWork>("{" + core_work_keys() + "}");
  expect_round_trip(bare);
  // Unlike a screen result, visual work drops no key: each absent optional is written as null, and
  // `epoch`, `manual` and `usage` appear with their default values.
  EXPECT_EQ(write_json(bare),
            R"({"summary":null,"translation":null,"translation_input":null,"job":{"id":"j",)"
            R"("owner_id":"i","title":"t","kind":"translation","state":"Queued",)"
            R"("waiting_reason":null,"input_version":null,"inference":{"provider":"apple",)"
            R"("model":"apple.foundation.system-default","effort":null,"speed":"standard"},)"
            R"("retry_at_ms":null,"live":false,"created_at_ms":1,"error":null},)"
            R"("request":{"owner_id":"i","kind":"translation","scope":"current","frame":null,)"
            R"("live":false},"documents":["d1"],"language":"English","template_id":"general",)"
            R"("template_version":1,"prompt":"p","epoch":0,"manual":false,)"
            R"("usage":{"input_tokens":null,"output_tokens":null},"runtime_version":null,)"
            R"("plan_id":null,"source":null,"input":null,"output":null,"flow":null})");
}

TEST(VisualWorkRecord, AbsentKeysTakeTheirDefaults) {
  const auto minimal = read_json<VisualWork>("{" + core_work_keys() + "}");
  ASSERT_TRUE(minimal) << minimal.error().text();
  // Only the seven required members are assigned. The rest keep the struct's initial values, so
  // comparing whole records checks that the reader's defaults agree with them.
  VisualWork expected;
  expected.job = *read_json<AIJob>(kJob);
  expected.request = *read_json<VisualJobRequest>(kRequest);
  expected.documents = {"d1"};
  expected.language = RecognitionLanguage::English;
  expected.template_id = "general";
  expected.template_version = 1;
  expected.prompt = "p";
  EXPECT_EQ(*minimal, expected);

  // The first three elements may be omitted as keys, but here they need null to hold their places,
  // since an array has no names. The nine elements after "prompt" are left off and take their
  // defaults.
  const std::string ten = R"([null,null,null,)" + std::string(kJob) + "," +
                          std::string(kRequest) + R"(,[],"Japanese","g",1,"p"])";
  const auto positional = read_json<VisualWork>(ten);
  ASSERT_TRUE(positional) << positional.error().text();
  EXPECT_EQ(positional->epoch, 0u);
  EXPECT_FALSE(positional->manual);
  EXPECT_EQ(positional->usage, GenerationUsage{});

  // An empty usage object is accepted and equals the default usage, while a null usage is refused
  // in the failure test. "input" is optional, so null is fine there.
  const auto with_empty_usage =
      read_json<VisualWork>("{" + core_work_keys() + R"(,"usage":{},"input":null})");
  ASSERT_TRUE(with_empty_usage) << with_empty_usage.error().text();
  EXPECT_EQ(with_empty_usage->usage, GenerationUsage{});
}

// Defaults cover absent keys only: "usage" and "epoch" given as null are refused. Errors inside a
// nested record keep their position in the whole text, so the job without "created_at_ms" fails at
// column 91, the job's own closing brace, not the outer one at 92.
TEST(VisualWorkRecord, ReportsFailuresWithTheirTexts) {
  const std::string core = "{" + core_work_keys();
  // One element short of the shortest accepted array: index 9 is `prompt`, which has no default,
  // so the reported length is 9.
  const std::string nine = R"([null,null,null,)" + std::string(kJob) + "," +
                           std::string(kRequest) + R"(,[],"Japanese","g",1])";
  expect_failures({
      {read_failure<VisualWork>, R"({"documents":[],"language":"English"})",
       "missing field `job` at line 1 column 37"},
      {read_failure<VisualWork>, core + R"(,"usage":null})",
       "invalid type: null, expected struct GenerationUsage at line 1 column 303"},
      {read_failure<VisualWork>, core + R"(,"epoch":null})",
       "invalid type: null, expected u64 at line 1 column 303"},
      {read_failure<VisualWork>, R"({"documents":["d",1]})",
       "invalid type: integer `1`, expected a string at line 1 column 19"},
      {read_failure<VisualWork>, nine,
       "invalid length 9, expected struct VisualWork with 19 elements at line 1 column 212"},
      {read_failure<VisualWork>,
       R"({"job":{"id":"j","owner_id":"i","title":"t","kind":"summary","state":"Queued",)"
       R"("live":false}})",
       "missing field `created_at_ms` at line 1 column 91"},
  });
}

}  // namespace
}  // namespace pellix::records
