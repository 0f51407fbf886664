/*
 * Checks how the manual-input records are written to JSON text and read back. Small builders make
 * one plain instance of the main records, and the tests vary those, either as structs or by
 * replacing a piece of their written text. Written forms are compared with exact literals or key
 * lists, while refused input is compared with the full message, its line and column included when
 * the input is text. Many expected columns are counted from the builders' output, so a changed
 * builder value of another length moves them.
 */
#include "records/manual_records.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "records/record_test_support.h"

namespace pellix::records {
namespace {

using testing::expect_failures;
using testing::expect_round_trip;
using testing::read_failure;

// The document has no blocks, which is why the expected texts show `"blocks":[]`.
TextDocument document(std::string id) {
  TextDocument d;
  d.id = std::move(id);
  return d;
}

// The confidence of 0.5 is exact in binary floating point, so comparing blocks for equality does
// not depend on rounding.
TextBlock block(std::string id, std::string text) {
  TextBlock b;
  b.id = std::move(id);
  b.text = std::move(text);
  b.confidence = 0.5;
  return b;
}

// The last three values are the revision and the two times. The written text is 135 bytes long,
// with the revision's digit at column 92, and the failure cases below rely on both.
ManualInput new_input() {
  return ManualInput{"in-1", "Notes", document("doc-1"), {}, 0, 1000, 1000};
}

// The error is left empty here, so the written record ends in `"error":null`, a piece of text that
// later tests replace or cut out.
ManualAttachment attachment() {
  return ManualAttachment{"att-1", "in-1",    "scan.pdf",          ManualFileKind::pdf,
                          2048,    "sha256:ab", 3,                 SaveBehavior::ask,
                          MediaRetentionState::awaiting_decision, std::nullopt};
}

// The fingerprint is what differs between plans made here, so it shows which of two plans a read
// has kept.
TranslationInputPlan input_plan(std::string fingerprint) {
  TranslationInputPlan plan;
  plan.document_id = "doc-1";
  plan.source_fingerprint = std::move(fingerprint);
  return plan;
}

// One optional snapshot is set and the other left empty, so the written body contains an object
// for `translation` and null for `image_translation`. The two input plans are listed against key
// order, which lets a test see that the map writes them sorted.
ManualWork work() {
  ManualWork w;
  w.job.id = "job-1";
  w.job.owner_id = "in-1";
  w.job.kind = AIKind::translation;
  w.plan_id = "plan-1";
  w.revision_id = "in-1:revision:2";
  w.output = ArtifactContract::plain_translation;
  w.visual = true;
  w.translation = TranslationSnapshot{};
  w.translation_inputs = {{"doc-1", input_plan("f1")}, {"att-1:1", input_plan("f2")}};
  w.completed_pages = 1;
  w.total_pages = 4;
  w.stage = "reading";
  return w;
}

// `text` with its first occurrence of `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // The expectation above records a failure but does not stop the function, and
  // std::string::replace would throw on npos. The guard returns the text unchanged instead, so the
  // test goes on to report its own mismatch.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ManualRecords, WriteEveryKeyInOrderWithAbsentValuesAsNull) {
  struct Case {
    std::string written;
    std::string_view expected;
  };
  // Both optional members are empty to show that they are written as null and not dropped. The
  // shift gives 1048576, the number in the expected text.
  ManualPageRequest page_request{"req-2", "/tmp/a.pdf", ManualFileKind::pdf, 3, true,
                                 std::nullopt, 1 << 20, std::nullopt};
  // Only the input is filled in, so the expected text shows that empty lists are written as `[]`
  // and an empty context as two empty strings.
  ManualSnapshot empty;
  empty.input = new_input();
  // The revision case compares just the first 28 bytes, which end at the colon after the inner
  // `id` key; the first case already covers the whole text of that input.
  const Case kCases[] = {
      {write_json(new_input()),
       R"({"id":"in-1","title":"Notes","text":{"id":"doc-1","blocks":[]},"attachments":[],)"
       R"("revision":0,"created_at_ms":1000,"updated_at_ms":1000})"},
      {write_json(attachment()),
       R"({"id":"att-1","owner_id":"in-1","name":"scan.pdf","kind":"pdf","bytes":2048,)"
       R"("checksum":"sha256:ab","pages":3,"save_behavior":"ask",)"
       R"("media_retention":"awaiting_decision","error":null})"},
      {write_json(ManualInspectRequest{"req-1", "/tmp/a.md", ManualFileKind::markdown}),
       R"({"request_id":"req-1","path":"/tmp/a.md","kind":"markdown"})"},
      {write_json(page_request),
       R"({"request_id":"req-2","path":"/tmp/a.pdf","kind":"pdf","page":3,"recognize":true,)"
       R"("output_path":null,"maximum_bytes":1048576,"max_dimension":null})"},
      {write_json(empty),
       R"({"executions":[],"input":{"id":"in-1","title":"Notes","text":{"id":"doc-1",)"
       R"("blocks":[]},"attachments":[],"revision":0,"created_at_ms":1000,)"
       R"("updated_at_ms":1000},"draft_context":{"hint":"","additional_instruction":""},)"
       R"("attachments":[],"revisions":[],"pages":[],"results":[],"jobs":[]})"},
      {write_json(ManualResult{"res-1", "job-1", "rev-1", AIKind::summary, "# Sum", 7}),
       R"({"id":"res-1","job_id":"job-1","revision_id":"rev-1","kind":"summary",)"
       R"("text":"# Sum","created_at_ms":7})"},
      {write_json(ManualPage{"att-1", 2, document("p2")}),
       R"({"attachment_id":"att-1","number":2,"document":{"id":"p2","blocks":[]}})"},
      {write_json(ManualRevision{"rev-1", new_input()}).substr(0, 28), R"({"id":"rev-1","input":{"id":)"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.written, c.expected);
}

// The top-level keys of a written object, in the order written.
std::vector<std::string> written_keys(const std::string& text) {
  // ordered_json keeps the keys in the order of the text. The default nlohmann::json sorts them,
  // which would hide a wrong writing order.
  const auto parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  return keys;
}

TEST(ManualRecords, WorkerRecordsWriteTheirKeysInOrder) {
  // Keys alone are compared, because the body nests records whose own keys are not this test's
  // concern.
  EXPECT_EQ(written_keys(write_json(work())),
            (std::vector<std::string>{"job", "plan_id", "revision_id", "executor", "output",
                                      "visual", "summary", "translation", "image_translation",
                                      "translation_inputs", "completed_pages", "total_pages",
                                      "stage"}));
  EXPECT_EQ(written_keys(write_json(progress_of(work()))),
            (std::vector<std::string>{"job", "completed_pages", "total_pages", "stage"}));
  // The expected text embeds the job as write_json gives it, so a new key in the job does not
  // break this check, while a changed count or stage does.
  EXPECT_EQ(write_json(progress_of(work())),
            R"({"job":)" + write_json(work().job) +
                R"(,"completed_pages":1,"total_pages":4,"stage":"reading"})");
}

TEST(ManualRecords, RoundTripThroughTextAndParsedValue) {
  ManualInput input = new_input();
  // The text is Japanese, so the round trip also covers multi-byte characters.
  input.text.blocks = {block("b1", "こんにちは")};
  input.attachments = {"att-1", "att-2"};
  input.revision = 5;
  ManualAttachment failed = attachment();
  // A filled error goes beside the empty one of attachment(), so one snapshot carries both states
  // of the optional.
  failed.error = "unreadable file";

  ManualSnapshot snapshot;
  snapshot.input = input;
  snapshot.draft_context = TranslationContext{"meeting", "keep names"};
  snapshot.attachments = {attachment(), failed};
  snapshot.revisions = {ManualRevision{"in-1:revision:5", input}};
  snapshot.pages = {ManualPage{"att-1", 1, document("p1")}};
  snapshot.results = {ManualResult{"r", "job-1", "in-1:revision:5", AIKind::translation, "t", 9}};
  snapshot.jobs = {progress_of(work())};

  expect_round_trip(snapshot);
  expect_round_trip(ManualInputUpdate{5, "T", {block("b1", "x")}, {"att-1"}, {"h", ""}});
  // The page without a document comes first, so losing the null would shift the second page and
  // make the results differ.
  expect_round_trip(ManualInspectResult{{std::nullopt, document("p2")}});
  // Here both optional members are filled, the opposite of the request in the writing test.
  expect_round_trip(ManualPageRequest{"q", "p", ManualFileKind::image, 0, false, "/tmp/o.png",
                                      5, 2048});
  expect_round_trip(work());
  // With the translation gone and `image_translation` empty from the start, neither snapshot is
  // present, and the map of plans is empty as well.
  ManualWork plain = work();
  plain.translation.reset();
  plain.translation_inputs.clear();
  expect_round_trip(plain);
}

// The columns count bytes from 1 and follow the place where reading stopped. A missing field is
// reported at the closing brace of its own object: the first case is 54 bytes long and fails at
// column 54, while the nested input fails at 132, one byte before the outer brace. A bad number is
// reported at its last byte, so `-1` in place of the revision gives 93 and `1.5` gives 94.
TEST(ManualRecords, ReadFailuresNameTheKeyAndPlace) {
  const std::string input = write_json(new_input());
  // Variant names are matched with their case, so `Summary` and `PDF` are refused. 4294967296 is
  // one more than a u32 can hold. The array form has to be complete: nine elements are too few for
  // an attachment, even though the tenth is the optional error.
  expect_failures({
      {&read_failure<ManualInputUpdate>,
       R"({"revision":1,"title":"","blocks":[],"attachments":[]})",
       "missing field `draft_context` at line 1 column 54"},
      {&read_failure<ManualInspectResult>, "[]",
       "invalid length 0, expected struct ManualInspectResult with 1 element at line 1 column 2"},
      {&read_failure<ManualInspectResult>, R"({"pages":null})",
       "invalid type: null, expected a sequence at line 1 column 13"},
      {&read_failure<ManualInput>, replaced(input, R"("revision":0)", R"("revision":-1)"),
       "invalid value: integer `-1`, expected u64 at line 1 column 93"},
      {&read_failure<ManualInput>, replaced(input, R"("revision":0)", R"("revision":1.5)"),
       "invalid type: floating point `1.5`, expected u64 at line 1 column 94"},
      {&read_failure<ManualInput>, replaced(input, R"("created_at_ms":1000,)", ""),
       "missing field `created_at_ms` at line 1 column 114"},
      {&read_failure<ManualRevision>,
       R"({"id":"r","input":)" + replaced(input, R"(,"updated_at_ms":1000)", "") + "}",
       "missing field `updated_at_ms` at line 1 column 132"},
      {&read_failure<ManualRevision>, R"({"id":"r"})", "missing field `input` at line 1 column 10"},
      {&read_failure<ManualPage>, R"(["a",1])",
       "invalid length 2, expected struct ManualPage with 3 elements at line 1 column 7"},
      {&read_failure<ManualResult>, R"({"id":"r","job_id":"j","revision_id":"v"})",
       "missing field `kind` at line 1 column 41"},
      {&read_failure<ManualResult>,
       R"({"id":"r","job_id":"j","revision_id":"v","kind":"Summary","text":"","created_at_ms":1})",
       "unknown variant `Summary`, expected one of `transcription`, `recognition`, "
       "`translation`, `summary` at line 1 column 57"},
      {&read_failure<ManualAttachment>,
       replaced(write_json(attachment()), R"("kind":"pdf")", R"("kind":"PDF")"),
       "unknown variant `PDF`, expected one of `text`, `markdown`, `image`, `pdf` at line 1 "
       "column 62"},
      {&read_failure<ManualAttachment>,
       replaced(write_json(attachment()), R"("pages":3)", R"("pages":4294967296)"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 117"},
      {&read_failure<ManualAttachment>,
       replaced(write_json(attachment()), R"("error":null)", R"("error":5)"),
       "invalid type: integer `5`, expected a string at line 1 column 178"},
      {&read_failure<ManualAttachment>,
       R"(["a","o","n","text",1,"c",1,"save","saved"])",
       "invalid length 9, expected struct ManualAttachment with 10 elements at line 1 column 43"},
  });
  // The error of an attachment may be left out or null; a null page is a page without text.
  EXPECT_EQ(read_json<ManualAttachment>(
                replaced(write_json(attachment()), R"(,"error":null)", ""))
                .value(),
            attachment());
  // The null keeps its position in the list, so the document is still the second page.
  EXPECT_EQ(read_json<ManualInspectResult>(R"({"pages":[null,{"id":"p2","blocks":[]}]})").value(),
            (ManualInspectResult{{std::nullopt, document("p2")}}));
  // The outer brackets are the array form of the record and the inner ones its empty page list,
  // whereas a bare `[]` is refused above for having no element.
  EXPECT_EQ(read_json<ManualInspectResult>("[[]]").value(), ManualInspectResult{});
}

TEST(ManualWorkRecord, ReadsItsStoredBodyStrictly) {
  const std::string body = write_json(work());
  // The two snapshots may be null or left out; nothing else may.
  ManualWork without = work();
  without.translation.reset();
  // Renaming `translation` to `x` leaves an unknown key with an object behind it, which the reader
  // has to skip. The second replacement cuts `image_translation` out, so both snapshots are really
  // left out and not null.
  EXPECT_EQ(read_json<ManualWork>(
                replaced(replaced(body, R"("translation":{)", R"("x":{)"),
                         R"("image_translation":null,)", ""))
                .value(),
            without);

  const std::string plans = R"("translation_inputs":{"att-1:1":)" +
                            write_json(input_plan("f2")) + R"(,"doc-1":)" +
                            write_json(input_plan("f1")) + "}";
  // The replacements of `plans` below depend on this text being in the body, so the test stops
  // here if it is not.
  ASSERT_NE(body.find(plans), std::string::npos);  // keys written in ascending order
  // A key given twice inside the map is no error: the later plan wins.
  const std::string repeated = replaced(
      body, plans,
      R"("translation_inputs":{"doc-1":)" + write_json(input_plan("old")) + R"(,"doc-1":)" +
          write_json(input_plan("new")) + "}");
  // The whole map text was replaced, so a single entry is left, and its fingerprint `new` shows
  // that the second plan took the place of the first.
  EXPECT_EQ(read_json<ManualWork>(repeated).value().translation_inputs,
            (std::map<std::string, TranslationInputPlan>{{"doc-1", input_plan("new")}}));
  // The map may be empty, though the key itself may not be left out, as the next case shows.
  EXPECT_TRUE(read_json<ManualWork>(replaced(body, plans, R"("translation_inputs":{})")));

  const std::string without_plans = replaced(body, plans + ",", "");
  const std::string listed_plans = replaced(body, plans, R"("translation_inputs":[])");
  const std::string null_output =
      replaced(body, R"("output":"plain_translation")", R"("output":null)");
  const std::string null_stage = replaced(body, R"("stage":"reading")", R"("stage":null)");
  // Two required keys are removed, one from the middle and one from the end, but the expected
  // message names `visual`, the earlier of them in field order.
  const std::string no_visual = replaced(replaced(body, R"("visual":true,)", ""),
                                         R"(,"stage":"reading")", "");
  // The array form needs every element, the two snapshots included.
  const auto parsed = parse_json(body);
  ASSERT_TRUE(parsed);
  Json seven = Json::array();
  // The list stops just before `translation`. In the keyed form that snapshot could be left out,
  // but here its place in the array has to be filled.
  for (const char* key : {"job", "plan_id", "revision_id", "executor", "output", "visual",
                          "summary"}) {
    seven.push_back(parsed->at(key));
  }
  const std::string seven_text = seven.dump();

  const std::string at = " at line 1 column ";
  // Columns are calculated from the text, because the length of the body depends on the nested
  // records. It is all on one line, so its size is also the column of its last byte.
  auto column = [](std::size_t c) { return std::to_string(c); };
  // The two nulls are reported at different places. For `output` it is the first byte of null, the
  // tenth of the searched piece, with a syntax message; for `stage` it is the last byte of null,
  // just before the closing brace, with a type message.
  expect_failures({
      {&read_failure<ManualWork>, without_plans,
       "missing field `translation_inputs`" + at + column(without_plans.size())},
      {&read_failure<ManualWork>, no_visual,
       "missing field `visual`" + at + column(no_visual.size())},
      // A list is refused before it is entered: the place is the byte before its bracket.
      {&read_failure<ManualWork>, listed_plans,
       "invalid type: sequence, expected a map" + at +
           column(listed_plans.find(R"("translation_inputs":[)") + 21)},
      {&read_failure<ManualWork>, null_output,
       "expected value" + at + column(null_output.find(R"("output":null)") + 10)},
      {&read_failure<ManualWork>, null_stage,
       "invalid type: null, expected a string" + at + column(null_stage.size() - 1)},
      {&read_failure<ManualWork>, seven_text,
       "invalid length 7, expected struct ManualWork with 13 elements" + at +
           column(seven_text.size())},
      {&read_failure<ManualWork>, "null",
       "invalid type: null, expected struct ManualWork at line 1 column 4"},
  });
  // Any stage text is accepted.
  EXPECT_EQ(read_json<ManualWork>(replaced(body, R"("stage":"reading")", R"("stage":"anything")"))
                .value()
                .stage,
            "anything");
}

// Repeats two refusals on a tree that has already been parsed. A tree has no lines or columns, so
// the messages end without a place.
TEST(ManualWorkRecord, PlansMapReadFromAParsedValue) {
  const auto parsed = parse_json(write_json(work()));
  ASSERT_TRUE(parsed);
  Json listed = *parsed;
  listed["translation_inputs"] = Json::array();
  EXPECT_EQ(read_json_value<ManualWork>(listed).error().text(),
            "invalid type: sequence, expected a map");
  Json damaged = *parsed;
  // The key is erased from a copy two levels down, which shows that the plans inside the map are
  // checked for missing fields too.
  damaged["translation_inputs"]["doc-1"].erase("chunks");
  EXPECT_EQ(read_json_value<ManualWork>(damaged).error().text(), "missing field `chunks`");
}

}  // namespace
}  // namespace pellix::records
