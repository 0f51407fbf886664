// The engine object's AI provider, manual input, analysis, settings and template methods, with
// the JSON they answer and the errors they declare.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/engine_handle.h"
#include "bindings/testing/engine_handle_fixture.h"

namespace pellix::bindings {
namespace {

using testing::EngineHandleTest;
using testing::outcome_of;
using testing::wait;
// Each case turns its answer into one string, so values, error texts and prefixes can share a
// table. The cases run in order on the fixture's one engine, so a new case must not leave anything
// behind that a later one would see, such as a capture in the lists expected to be "[]".
TEST_F(EngineHandleTest, AiProviderAndManualMethodsAnswerWithTheirJsonAndDeclaredErrors) {
  // A well-formed list of 33 entries, so that the refusal expected below is for their number and
  // not for JSON that cannot be read.
  const std::string too_many = [] {
    std::string list = "[";
    for (int i = 0; i < 33; ++i) {
      // The comma goes before every entry but the first, which gives 33 objects with 32 commas and
      // no trailing one, as JSON requires.
      list += i == 0 ? "" : ",";
      list += R"({"kind":"summary","state":"available","reason":null})";
    }
    return list + "]";
  }();
  struct Case {
    // The name only labels a failure. Both views point at string literals, which outlive the
    // table; a view of a temporary string would dangle by the time the loop reads it.
    std::string_view name;
    std::function<std::string(EngineHandle&)> call;
    std::string_view expected;
  };
  const Case kCases[] = {
      {"empty capture list", [](EngineHandle& e) { return *e.capture_items(); }, "[]"},
      {"empty capture page",
       [](EngineHandle& e) {
         return *e.capture_item_page(R"({"kinds":["audio"],"limit":50,"cursor":null})");
       },
       R"({"items":[],"next":null})"},
      {"capture page of no items",
       [](EngineHandle& e) {
         // 0 here and 1001 in the next case lie just outside the accepted 1 to 1000, one on each
         // side, and both get the same message.
         return outcome_of(e.capture_item_page(R"({"kinds":["audio"],"limit":0,"cursor":null})"));
       },
       "3: Invalid input: page size must be from 1 to 1000"},
      {"capture page too large",
       [](EngineHandle& e) {
         return outcome_of(
             e.capture_item_page(R"({"kinds":["audio"],"limit":1001,"cursor":null})"));
       },
       "3: Invalid input: page size must be from 1 to 1000"},
      {"capture page of no kinds",
       [](EngineHandle& e) {
         // An empty list of kinds is an error and does not stand for all kinds.
         return outcome_of(e.capture_item_page(R"({"kinds":[],"limit":5,"cursor":null})"));
       },
       "3: Invalid input: no capture kinds asked for"},
      {"capture page after an unknown cursor",
       [](EngineHandle& e) {
         // The cursor is a well-formed string, so the request itself can be read; it is refused
         // because the engine does not recognise the cursor.
         return outcome_of(
             e.capture_item_page(R"({"kinds":["screen"],"limit":5,"cursor":"page-2"})"));
       },
       "3: Invalid input: unknown page cursor"},
      {"capture page of an unknown kind",
       [](EngineHandle& e) {
         // "3: Invalid input" is exactly 16 characters, so the cut keeps the error's code and
         // category and leaves the wording after them free to change. The other cuts at 16 do the
         // same.
         return outcome_of(e.capture_item_page(R"({"kinds":["movie"],"limit":5,"cursor":null})"))
             .substr(0, 16);
       },
       "3: Invalid input"},
      {"no undecided capture", [](EngineHandle& e) { return *e.undecided_capture_items(); }, "[]"},
      {"no capabilities", [](EngineHandle& e) { return outcome_of(e.set_ai_capabilities("[]")); },
       "ok"},
      {"33 capabilities",
       [&](EngineHandle& e) { return outcome_of(e.set_ai_capabilities(too_many)); },
       "3: Invalid input: Too many capabilities"},
      {"capabilities not JSON",
       [](EngineHandle& e) { return outcome_of(e.set_ai_capabilities("[{")).substr(0, 16); },
       "3: Invalid input"},
      {"cancel of no AI job",
       [](EngineHandle& e) { return outcome_of(e.request_cancel_ai_job("no-such-job")); },
       "2: Not found: no-such-job"},
      {"apple snapshot",
       [](EngineHandle& e) { return e.provider_snapshot("apple")->substr(0, 22); },
       R"({"authentication":null)"},
      {"snapshots start with apple",
       [](EngineHandle& e) { return e.provider_snapshots()->substr(0, 30); },
       R"([{"authentication":null,"id":")"},
      {"targets start with apple",
       [](EngineHandle& e) { return e.inference_targets()->substr(0, 24); },
       R"([{"provider_id":"apple",)"},
      {"unregistered provider",
       [](EngineHandle& e) { return outcome_of(e.configure_provider("nobody", "/bin/true")); },
       "8: AI failed: AI unavailable: provider_not_registered"},
      {"login with an API key provider",
       [](EngineHandle& e) {
         // The login answers through a callback, so `wait` supplies `done` and returns what it was
         // given, which outcome_of can then read like a synchronous result.
         return outcome_of(wait<std::string>(
             [&](auto done) { e.begin_provider_login("opencode-go", std::move(done)); }));
       },
       "8: AI failed: AI unavailable: provider_api_key_required"},
      {"a key too short",
       [](EngineHandle& e) {
         // The answer names the key and not a missing store, unlike the next case, whose longer
         // key gets as far as needing somewhere to be kept.
         return outcome_of(wait<void>([&](auto done) {
           e.set_provider_api_key(FfiApiKeyProvider::CommandCode, "short", std::move(done));
         }));
       },
       "8: AI failed: provider_invalid_api_key"},
      {"a key without a store",
       [](EngineHandle& e) {
         return outcome_of(
             wait<void>([&](auto done) { e.set_go_api_key("long-enough-key", std::move(done)); }));
       },
       "8: AI failed: provider_credential_store_missing"},
      {"manual kind as a bare word",
       [](EngineHandle& e) {
         // The kind is a JSON text, so the bare word pdf cannot be read; it would have to carry
         // its own quotes. The answer is Invalid input although the owner does not exist either.
         return outcome_of(wait<std::string>([&](auto done) {
                  e.import_manual_file("no-input", "a.pdf", "pdf", "/no/a.pdf", std::move(done));
                })).substr(0, 16);
       },
       "3: Invalid input"},
      {"manual update one byte over the limit",
       [](EngineHandle& e) {
         // The limit is 16 MiB, 16 * 1024 * 1024 = 16,777,216 bytes, and this is one more. Spaces
         // alone are not a JSON value and "x" is no input, so the message shows that the size is
         // checked before the text is read or the id looked up.
         return outcome_of(e.update_manual_input("x", std::string(16'777'217, ' ')));
       },
       "3: Invalid input: Manual request too large"},
  };
  for (const Case& c : kCases) {
    // The trace adds the case's name to a failure. EXPECT_EQ lets the loop go on, so one wrong
    // answer does not hide the others.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(*engine_), c.expected);
  }
  // These two return nothing, so all that can be checked is that an unknown owner does not bring
  // the process down.
  engine_->close_current_screen_input("nobody");
  engine_->cancel_manual_imports("nobody");
}

TEST_F(EngineHandleTest, TranslationStylesAndManualInputsRoundTripAsJson) {
  auto saved = engine_->save_translation_style(std::nullopt, "Mine", "Be brief");
  ASSERT_TRUE(saved) << saved.error().text();
  // The marker has no space after the colon, so it matches only because the engine writes its JSON
  // compactly.
  const std::string marker = R"("name":"Mine")";
  EXPECT_NE(saved->find(marker), std::string::npos) << *saved;
  // 6 is the length of the searched text "id":" with its quotes, so id_at is the first character
  // of the value. In {"id":"abc"} the match is at 1, id_at is 7 and the closing quote is at 10,
  // which gives 3 characters, abc.
  const std::size_t id_at = saved->find(R"("id":")") + 6;
  const std::string style_id = saved->substr(id_at, saved->find('"', id_at) - id_at);
  EXPECT_NE(engine_->translation_styles()->find(marker), std::string::npos);
  ASSERT_TRUE(engine_->delete_translation_style(style_id));
  EXPECT_EQ(engine_->translation_styles()->find(marker), std::string::npos);

  auto input = engine_->create_manual_input();
  ASSERT_TRUE(input) << input.error().text();
  const std::size_t input_at = input->find(R"("id":")") + 6;
  const std::string input_id = input->substr(input_at, input->find('"', input_at) - input_at);
  EXPECT_NE(engine_->manual_inputs()->find(input_id), std::string::npos);
  auto snapshot = engine_->manual_snapshot(input_id);
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  EXPECT_NE(snapshot->find(input_id), std::string::npos);
  // Deletion is asynchronous. Waiting for its callback comes first, because a snapshot asked for
  // earlier could still find the input.
  ASSERT_TRUE(wait<void>([&](auto done) { engine_->delete_manual_input(input_id, std::move(done)); }));
  EXPECT_EQ(outcome_of(engine_->manual_snapshot(input_id)), "2: Not found: " + input_id);
}

// The text of a JSON string member, found by its key, in a text the engine wrote compactly.
std::string member_of(const std::string& json, std::string_view key) {
  // The opening quote is part of the marker, so the key id does not match inside "owner_id" or
  // "plan_id". The first match in the text wins, even one inside a nested object.
  const std::string marker = "\"" + std::string(key) + "\":\"";
  const std::size_t at = json.find(marker);
  // A missing key gives an empty string, and so does a member that is null or a number, since the
  // marker ends with the value's opening quote.
  if (at == std::string::npos) return {};
  const std::size_t from = at + marker.size();
  // The value ends at the next quote, with no regard for escapes, so this suits ids and other
  // plain values only.
  return json.substr(from, json.find('"', from) - from);
}

// The text an engine method answered with, or its failure as outcome_of gives it.
std::string answer_of(const ApiResult<std::string>& result) {
  // A failure becomes text too, so a comparison shows the error where reading the value of a
  // failed result would not be valid.
  return result ? *result : outcome_of(result);
}

// The owner is pasted in unescaped, so it must hold nothing that JSON would escape. The request
// asks for one output, summary, which later decides which contracts a plan made from it knows.
std::string analysis_request_for(std::string_view owner) {
  return R"({"translation":{"options":{"style_id":"standard","wording":"natural",)"
         R"("english_variant":"unspecified"},"context":{"hint":"","additional_instruction":""}},)"
         R"("owner_id":")" +
         std::string(owner) +
         R"(","source":"input_bundle","outputs":[{"contract":"summary","selection":)"
         R"({"provider":"apple","model":null,"effort":null,"speed":"standard"}}],)"
         R"("scope":"current","language":"English","template_id":"general","frame":null,)"
         R"("live":false,"force":[]})";
}

TEST_F(EngineHandleTest, AnalysisRequestsAreBoundedAndReadWholeBeforeTheEngineSeesThem) {
  // The owner does not exist on purpose: "Not found: no-such-input" then proves that a request
  // passed the size check and was read in full, without any analysis being started.
  const std::string request = analysis_request_for("no-such-input");
  auto created = engine_->create_manual_input();
  ASSERT_TRUE(created) << created.error().text();
  const std::string owner = member_of(*created, "id");
  // Padded with spaces to 1024 * 1024 = 1,048,576 bytes, the largest size accepted. White space
  // after a JSON value is allowed, so the padding changes the length and not the meaning. The
  // request must be shorter than the limit, or the unsigned subtraction would wrap.
  const std::string exactly_limit = request + std::string(1'048'576 - request.size(), ' ');
  struct Case {
    std::string_view name;
    std::function<std::string(EngineHandle&)> call;
    std::string_view expected;
  };
  const Case kCases[] = {
      {"one byte over the limit",
       [&](EngineHandle& e) { return outcome_of(e.submit_analysis(exactly_limit + " ")); },
       "3: Invalid input: Analysis request too large"},
      {"exactly the limit is read and reaches the engine",
       [&](EngineHandle& e) { return outcome_of(e.preview_analysis(exactly_limit)); },
       "2: Not found: no-such-input"},
      {"trailing white space",
       [&](EngineHandle& e) { return outcome_of(e.preview_analysis(request + " \n\t\r")); },
       "2: Not found: no-such-input"},
      {"a second value",
       [&](EngineHandle& e) { return outcome_of(e.submit_analysis(request + "{}")).substr(0, 16); },
       "3: Invalid input"},
      {"a contract as a bare word",
       [](EngineHandle& e) {
         // Without quotes the contract is not JSON and is refused before the plan matters. The
         // next case quotes it and gets as far as the plan that does not exist.
         return outcome_of(e.cancel_plan_output("no-plan", "summary")).substr(0, 16);
       },
       "3: Invalid input"},
      {"a contract of no plan",
       [](EngineHandle& e) { return outcome_of(e.retry_plan_output("no-plan", "\"summary\"")); },
       "2: Not found: no-plan"},
      {"a frame over the limit",
       [](EngineHandle& e) {
         // As spaces alone could not be read as a frame, the answer about size shows that the
         // length is checked first.
         return outcome_of(e.submit_screen_frame(std::string(1'048'577, ' ')));
       },
       "3: Invalid input: Analysis request too large"},
      {"an action over the limit",
       [](EngineHandle& e) {
         return outcome_of(e.execute_analysis_action(std::string(1'048'577, ' ')));
       },
       "3: Invalid input: Analysis request too large"},
      {"no plan", [](EngineHandle& e) { return outcome_of(e.analysis_plan_snapshot("no-plan")); },
       "2: Not found: no-plan"},
      {"an owner without plans has none latest",
       [&](EngineHandle& e) { return answer_of(e.latest_analysis_plan(owner)); }, "null"},
      {"an owner without plans lists none",
       [&](EngineHandle& e) { return answer_of(e.analysis_plans(owner)); }, "[]"},
      {"an artifact nobody made",
       [&](EngineHandle& e) { return answer_of(e.analysis_conditions(owner, "x")); }, "null"},
      {"the catalogue lists the on-device models",
       [](EngineHandle& e) { return answer_of(e.model_catalog()).substr(0, 8); }, R"([{"id":")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(*engine_), c.expected);
  }
  // The stray character follows a complete value. Only two fragments of the message are checked,
  // that it speaks of trailing characters and that it gives a column, so the position itself may
  // change with the request.
  auto trailing = engine_->submit_analysis(request + "x");
  ASSERT_FALSE(trailing);
  EXPECT_NE(trailing.error().text().find("trailing characters"), std::string::npos)
      << trailing.error().text();
  EXPECT_NE(trailing.error().text().find("column"), std::string::npos) << trailing.error().text();
}

TEST_F(EngineHandleTest, AManualInputsAnalysisIsPreviewedSubmittedListedAndCancelledByOutput) {
  auto created = engine_->create_manual_input();
  ASSERT_TRUE(created) << created.error().text();
  const std::string input = member_of(*created, "id");
  // 11 is the length of "revision": with its quotes and colon. The value is a bare number, which
  // member_of cannot read, so it is cut at the next comma; this relies on another member following
  // it.
  const std::size_t revision_at = created->find("\"revision\":") + 11;
  const std::string revision =
      created->substr(revision_at, created->find(',', revision_at) - revision_at);
  // The update carries the revision just read from the creation's answer, and its one block gives
  // the input some text to analyse.
  auto updated = engine_->update_manual_input(
      input, R"({"revision":)" + revision +
                 R"(,"title":"Kickoff","blocks":[{"id":"b1","text":"Hello there","rect":)"
                 R"({"x":0,"y":0,"width":0,"height":0},"confidence":1.0,"language":null}],)"
                 R"("attachments":[],"draft_context":{"hint":"","additional_instruction":""}})");
  ASSERT_TRUE(updated) << updated.error().text();
  const std::string request = analysis_request_for(input);

  auto preview = engine_->preview_analysis(request);
  ASSERT_TRUE(preview) << preview.error().text();
  EXPECT_EQ(member_of(*preview, "owner_id"), input);
  // A preview leaves no plan behind: the owner still has no latest one. This has to be asked
  // before the submission below, which creates one.
  EXPECT_EQ(answer_of(engine_->latest_analysis_plan(input)), "null");

  auto submitted = engine_->submit_analysis(request);
  ASSERT_TRUE(submitted) << submitted.error().text();
  const std::string plan = member_of(*submitted, "id");
  // An empty id must stop the test here, because member_of also gives an empty string when the key
  // is missing, and the three comparisons below could then hold with no plan at all.
  ASSERT_FALSE(plan.empty()) << *submitted;
  EXPECT_EQ(member_of(answer_of(engine_->latest_analysis_plan(input)), "id"), plan);
  EXPECT_EQ(member_of(answer_of(engine_->analysis_plans(input)), "id"), plan);
  EXPECT_EQ(member_of(answer_of(engine_->analysis_plan_snapshot(plan)), "id"), plan);

  // The contract is properly quoted and so can be read, but the request asked only for a summary,
  // so the plan has no such output.
  EXPECT_EQ(outcome_of(engine_->cancel_plan_output(plan, "\"plain_translation\"")),
            "3: Invalid input: Unknown plan output");
  // Owner, plan and contract are real while the job and token are made up, so the refusal as stale
  // comes from those two. It is tried before the real cancellation, while the test has not yet
  // cancelled the output.
  const std::string stale =
      R"({"reference":{"owner_id":")" + input + R"(","plan_id":")" + plan +
      R"(","contract":"summary","job_id":"no-job","token":"old"},"action":"cancel"})";
  EXPECT_EQ(outcome_of(engine_->execute_analysis_action(stale)),
            "4: Invalid state: analysis_action_stale");
  EXPECT_EQ(outcome_of(engine_->cancel_plan_output(plan, "\"summary\"")), "ok");
}

TEST_F(EngineHandleTest, AnalysisSettingsAndSummaryTemplatesTravelAsBindingRecords) {
  auto defaults = engine_->analysis_defaults();
  ASSERT_TRUE(defaults) << defaults.error().text();
  // Both fields are changed relative to what they were, so a call that stored nothing could not
  // pass, whatever the defaults are. If the language is English it becomes Japanese, otherwise
  // English.
  FfiAnalysisSettings changed = *defaults;
  changed.include_source_text = !changed.include_source_text;
  changed.language = changed.language == wire::FfiRecognitionLanguage::English
                         ? wire::FfiRecognitionLanguage::Japanese
                         : wire::FfiRecognitionLanguage::English;
  // Without a recording id the settings become the defaults. The comparison that follows covers
  // the whole record, so it would also show a field lost on the way.
  ASSERT_TRUE(engine_->set_analysis_settings(std::nullopt, changed));
  EXPECT_EQ(*engine_->analysis_defaults(), changed);

  // A recording that was only created, with no audio pushed, shows the empty state: no
  // transcription, no summary job and nothing stale.
  auto created = engine_->create_recording("Analysed");
  ASSERT_TRUE(created) << created.error().text();
  auto snapshot = engine_->analysis(created->id);
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  EXPECT_EQ(snapshot->recording_id, created->id);
  // Executions and progress are JSON texts inside the record, so they are compared as text; for
  // progress only the first 12 characters, {"revision":, are fixed.
  EXPECT_EQ(snapshot->executions, "[]");
  EXPECT_EQ(snapshot->progress.substr(0, 12), "{\"revision\":");
  EXPECT_FALSE(snapshot->transcription);
  EXPECT_FALSE(snapshot->summary_job);
  EXPECT_FALSE(snapshot->summary_stale);
  EXPECT_EQ(outcome_of(engine_->analysis("no-such-recording")), "2: Not found: no-such-recording");
  EXPECT_EQ(outcome_of(engine_->transcript_page("no-such-run", 0, 10)).substr(0, 2), "2:");

  auto builtins = engine_->templates();
  ASSERT_TRUE(builtins) << builtins.error().text();
  // This has to stop the test when it fails, since the lines below index the first template.
  ASSERT_GE(builtins->size(), 3U);
  EXPECT_EQ((*builtins)[0].id, "general");
  EXPECT_TRUE((*builtins)[0].is_builtin);
  // Without an id a new template is made. The list read above stays as the baseline: its size plus
  // one after saving, and its size again after deleting.
  auto saved = engine_->save_template(std::nullopt, "Standup", "List the blockers");
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_FALSE(saved->is_builtin);
  EXPECT_EQ(saved->body, "List the blockers");
  EXPECT_EQ(engine_->templates()->size(), builtins->size() + 1);
  ASSERT_TRUE(engine_->delete_template(saved->id));
  EXPECT_EQ(engine_->templates()->size(), builtins->size());
  // A built-in template cannot be deleted. Only the failure is checked, not its code or wording.
  auto builtin_delete = engine_->delete_template("general");
  EXPECT_FALSE(builtin_delete);
}
}  // namespace
}  // namespace pellix::bindings
