// The engine's JSON documents of plans, catalogue entries, manual inputs and progress read into
// the bridge's records: whole or not at all, optional keys absent or null alike, unknown keys
// skipped and enumeration texts matched exactly.

#include <gtest/gtest.h>

#include <string>

#include "bridge/capture_records.h"
#include "bridge/manual_records.h"
#include "bridge/pipeline_records.h"
#include "bridge/progress_records.h"
#include "bridge/screen_settings.h"
#include "records/capture_records.h"
#include "records/codec.h"
#include "records/manual_records.h"

namespace pellix::bridge::pipeline_records {
namespace {

using Json = nlohmann::json;

// One job as the engine writes it, shared by the plan builder below and by the speed test, which
// replaces its inference. Its absent optional values are written as null rather than left out, so
// every read of it also covers that form. The state here, AwaitingSetup, is told apart from
// whatever state a test gives the output beside it.
constexpr std::string_view kJob =
    R"({"id":"j1","owner_id":"o","title":"t","kind":"translation","state":"AwaitingSetup",)"
    R"("waiting_reason":null,"input_version":"v1","inference":{"provider":"apple","model":null,)"
    R"("effort":null,"speed":"standard"},"retry_at_ms":null,"live":false,"created_at_ms":5,"error":null})";

// Builds a plan of one output and one job. The contract and state go into the text unchecked and
// unescaped, so a test can pass a name that the reader must refuse. Both stand between quotes
// already: pass Queued, not a quoted "Queued".
std::string plan_with_output(std::string_view contract, std::string_view state) {
  return R"({"id":"p","owner_id":"o","source_id":"s","outputs":[{"contract":")" +
         std::string(contract) +
         R"(","flow":"manual.translation.text.v1","job_id":"j1","state":")" + std::string(state) +
         R"(","error":null}],"jobs":[)" + std::string(kJob) + "]}";
}

// Builds a catalogue of one entry with at most one key changed. An empty edit_value leaves the key
// out, and any other value replaces the field's raw JSON, so a string must bring its own quotes.
// An edit_key that matches no field changes nothing, which is how the unedited entry is made with
// two empty arguments.
std::string model_with(std::string_view edit_key, std::string_view edit_value) {
  // Built anew on each call, since the loop writes the edit into it. The keys reason and
  // runtime_version are not in the list, so every catalogue made here also shows that an entry
  // reads without them.
  std::string fields[][2] = {
      {"id", R"("m")"},
      {"group", R"("g")"},
      {"name", R"("Model")"},
      {"identity", R"("i")"},
      {"binding", R"("codex")"},
      {"capabilities",
       R"({"text_input":"supported","image_input":"unsupported","audio_input":"unknown",)"
       R"("video_input":"unknown","structured_generation":"unknown","streaming_text":"unknown",)"
       R"("reasoning_control":"unknown"})"},
      {"signatures", R"([{"operation":"summary","input":"transcript","output":"summary"}])"},
      {"state", R"("available")"},
      {"languages", R"(["English"])"},
      {"catalog_version", "3"},
      {"catalogue", R"("runtime")"},
      {"supported_speeds", R"(["standard"])"}};
  std::string out = "[{";
  bool first = true;
  for (auto& [key, value] : fields) {
    if (key == edit_key) {
      // Skipping before the comma is written keeps the text well formed even when the left-out key
      // is the first.
      if (edit_value.empty()) continue;
      value = std::string(edit_value);
    }
    out += (first ? "\"" : ",\"") + key + "\":" + value;
    // Cleared only once a field has been written: leaving out id, for example, makes group the
    // first key, without a comma before it.
    first = false;
  }
  return out + "}]";
}

TEST(PipelineRecords, ContractsAreTheirEngineNamesExactly) {
  // The bound is the last enumerator and the values run from 0 without gaps. A contract added
  // after cumulative_summary is not covered until the bound names it.
  for (int i = 0; i <= static_cast<int>(ArtifactContract::cumulative_summary); ++i) {
    const auto contract = static_cast<ArtifactContract>(i);
    EXPECT_EQ(contract_named(contract_name(contract)), contract);
  }
  EXPECT_EQ(contract_named("plain_translation"), ArtifactContract::plain_translation);
  // Neither another case nor the camel-case form is taken as an alias; both give an empty optional
  // rather than a nearest match.
  EXPECT_FALSE(contract_named("PlainTranslation"));
  EXPECT_FALSE(contract_named("plainTranslation"));
}

TEST(PipelineRecords, AReferenceIsKeyedWithoutItsTokenAndActionsAreNamedExactly) {
  // The values fill owner, plan, contract, job and token in that order, and the key below joins
  // the first four.
  const AnalysisActionReference seen{"r1", "p2", ArtifactContract::plain_translation, "j3", "t1"};
  AnalysisActionReference later = seen;
  later.token = "t2";
  EXPECT_EQ(seen.id(), "r1/p2/plain_translation/j3");
  EXPECT_EQ(later.id(), seen.id());
  // Equality compares the token although the key does not: code that looks up an action by id()
  // finds the same entry for both views, while code that compares references sees a change.
  EXPECT_NE(later, seen);
  EXPECT_EQ(analysis_action_named("retry"), AnalysisAction::retry);
  EXPECT_EQ(analysis_action_named("cancel"), AnalysisAction::cancel);
  EXPECT_FALSE(analysis_action_named("Retry"));
}

// Each case is judged only by whether it reads; the values are checked afterwards on a plan known
// to be good. An unknown name anywhere in the plan, even in a single output, fails the whole plan
// instead of dropping that output.
TEST(PipelineRecords, APlanReadsWholeOrNotAtAll) {
  struct Case {
    std::string_view name;
    std::string text;
    bool reads;
  };
  // States are looser than contracts: Queued and queued both read, while QUEUED does not.
  // Contracts have only their one spelling.
  const Case kCases[] = {
      {"the engine's plan", plan_with_output("plain_translation", "Queued"), true},
      {"an unknown contract", plan_with_output("PlainTranslation", "Queued"), false},
      {"a state with its first letter in lower case", plan_with_output("summary", "queued"), true},
      {"an unknown state", plan_with_output("summary", "QUEUED"), false},
      {"a job without its inference",
       R"({"id":"p","owner_id":"o","source_id":"s","outputs":[],"jobs":[{"id":"j"}]})", false},
      {"an unknown key",
       R"({"id":"p","owner_id":"o","source_id":"s","outputs":[],"jobs":[],"x":1})", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_plan(c.text).has_value(), c.reads);
  }
  // The output is given Succeeded while the job stays at AwaitingSetup, so a reader that filled
  // one state from the other would fail here.
  auto plan = decode_plan(plan_with_output("plain_translation", "Succeeded"));
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->outputs[0].state, AnalysisJobState::succeeded);
  EXPECT_EQ(plan->jobs[0].state, AnalysisJobState::awaiting_setup);
  // The job text holds a null waiting_reason and a string input_version, so these two lines check
  // both sides of an optional value: null becomes empty and a string is kept.
  EXPECT_FALSE(plan->jobs[0].waiting_reason);
  EXPECT_EQ(plan->jobs[0].input_version, "v1");
  // There are two layers to tell apart: the outer one says that the text was read, the inner one
  // whether there is a plan. The text null succeeds on the first and is empty on the second.
  auto none = decode_optional_plan("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // An empty list is a successful read, not a failure and not a missing value.
  auto empty = decode_plans("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// The translation selection's speed read out of screen settings in either form of keys.
EngineResult<InferenceSpeed> settings_speed(const Json& selection, SettingsKeys keys) {
  // Starts from a complete default record so that the selection is the only part under test; the
  // same style of keys must be used for writing, for the replaced key and for reading.
  Json j = to_json(default_screen_settings_record(), keys);
  // The assignment replaces the selection whole, so a speed the default record wrote does not
  // survive into a case that has none.
  j[keys == SettingsKeys::engine ? "translation_inference" : "translationInference"] = selection;
  auto read = screen_settings_from(j, keys);
  // The error is wrapped again because the result types differ: the read gives settings, this
  // function gives a speed, and only the error passes unchanged between them.
  if (!read) return std::unexpected(read.error());
  return read->translation_inference.speed;
}

// Every body that carries a selection reads it by one rule: a missing "speed" is the standard
// speed, a present one must name a speed.
TEST(PipelineRecords, EverySelectionWithoutASpeedReadsAsStandard) {
  using Read = EngineResult<InferenceSpeed> (*)(const Json& selection);
  // A plain function pointer is enough because none of the lambdas captures anything. A new body
  // that carries a selection needs only one more row here to be held to the same rule.
  struct Decoder {
    std::string_view name;
    Read read;
  };
  // Each row puts the selection into an otherwise valid body, so a failed read can be blamed on
  // the selection, and reduces the result to its speed so that all rows compare alike.
  const Decoder kDecoders[] = {
      {"an AI job",
       [](const Json& selection) -> EngineResult<InferenceSpeed> {
         Json j = Json::parse(kJob);
         j["inference"] = selection;
         auto read = decode_ai_job(j.dump());
         if (!read) return std::unexpected(read.error());
         return read->inference.speed;
       }},
      {"a plan's job",
       [](const Json& selection) -> EngineResult<InferenceSpeed> {
         Json plan = Json::parse(plan_with_output("summary", "Queued"));
         // Only the job inside the plan carries a selection in this text; the output does not, so
         // the summary contract given to the builder has no part in the result.
         plan["jobs"][0]["inference"] = selection;
         auto read = decode_plan(plan.dump());
         if (!read) return std::unexpected(read.error());
         return read->jobs[0].inference.speed;
       }},
      {"analysis conditions",
       [](const Json& selection) -> EngineResult<InferenceSpeed> {
         Json j{
             {"artifact_id", "a"}, {"job_id", "j"}, {"kind", "summary"}, {"inference", selection}};
         auto read = decode_conditions(j.dump());
         if (!read) return std::unexpected(read.error());
         // The first dereference takes the conditions out of the successful read. value() throws
         // when the inference was not read, so losing it shows as a failed test rather than as a
         // standard speed.
         return (*read)->inference.value().speed;
       }},
      {"screen settings as the engine writes them",
       [](const Json& selection) { return settings_speed(selection, SettingsKeys::engine); }},
      {"screen settings as the user's settings keep them",
       [](const Json& selection) { return settings_speed(selection, SettingsKeys::stored); }},
      {"a capture item's settings",
       [](const Json& selection) -> EngineResult<InferenceSpeed> {
         // The settings in this text have no summary_inference until the next assignment adds it.
         Json j = Json::parse(
             R"({"id":"a","kind":"snapshot","title":"T","created_at_ms":5,"save_behavior":"ask",)"
             R"("retention":"temporary","media_retention":"temporary","source_available":true,)"
             R"("media_error":null,"state":"ready","target":null,"settings":{)"
             R"("target_language":"English","translate":false,"summarize":true,)"
             R"("summary_scope":"current","template_id":"general"},"epoch":0,)"
             R"("latest_source_id":null,"duration_ns":0,"image_path":null,"video_path":null,)"
             R"("audio_recording_id":null,"parent_id":null,"document_id":null,"error":null,)"
             R"("recovered":false,"revision":1,"history_complete":true})");
         j["settings"]["summary_inference"] = selection;
         auto read = decode_capture_item(j.dump());
         if (!read) return std::unexpected(read.error());
         // Capture items are read into the records namespace, which has its own speed enumeration,
         // so it is mapped to the bridge's one by hand. Whatever is not fast counts as standard
         // here; a third speed would need its own branch.
         return (*read->settings).summary_inference.speed == records::InferenceSpeed::fast
                    ? InferenceSpeed::fast
                    : InferenceSpeed::standard;
       }},
  };
  struct Case {
    std::string_view name;
    Json selection;
    std::optional<InferenceSpeed> speed;  // none: the read fails
  };
  // A null speed counts as present and so fails, unlike the optional values elsewhere in these
  // documents, where null and a missing key mean the same. Only the missing key falls back to
  // standard.
  const Case kCases[] = {
      {"no speed", Json{{"provider", "codex"}, {"model", "m"}}, InferenceSpeed::standard},
      {"no speed, no model", Json{{"provider", "apple"}}, InferenceSpeed::standard},
      {"fast", Json{{"provider", "codex"}, {"speed", "fast"}}, InferenceSpeed::fast},
      {"standard", Json{{"provider", "codex"}, {"speed", "standard"}}, InferenceSpeed::standard},
      {"a null speed", Json{{"provider", "codex"}, {"speed", nullptr}}, std::nullopt},
      {"an unknown speed", Json{{"provider", "codex"}, {"speed", "turbo"}}, std::nullopt},
      {"a speed in another case", Json{{"provider", "codex"}, {"speed", "Fast"}}, std::nullopt},
  };
  // Every decoder meets every case: 6 decoders by 7 selections give 42 reads, each named by both
  // parts in a failure message.
  for (const Decoder& d : kDecoders) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(d.name) + ", " + std::string(c.name));
      const auto read = d.read(c.selection);
      if (!c.speed) {
        EXPECT_FALSE(read);
        // A refused selection has no value to compare, so the case ends before the dereference
        // below.
        continue;
      }
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, *c.speed);
    }
  }
}

TEST(PipelineRecords, ConditionsNeedOnlyTheArtifactTheJobAndTheKind) {
  auto conditions = decode_conditions(R"({"artifact_id":"a","job_id":"j","kind":"summary"})");
  // Two conditions are checked, that the text was read and that it held conditions. The message
  // asks for an error only when the read failed, because a successful result has none to give.
  ASSERT_TRUE(conditions && *conditions) << (conditions ? "" : conditions.error().message());
  const AnalysisConditions& c = **conditions;
  EXPECT_EQ(c.kind, AIKind::summary);
  // Every optional field is listed, so that none is filled with a default: a missing scope must
  // stay unknown rather than become current. A new optional field should join this list.
  EXPECT_FALSE(c.translation || c.created_at_ms || c.language || c.inference || c.template_id ||
               c.template_name || c.template_version || c.scope || c.source_text_visible);
  // As with an optional plan, null is a successful read of nothing, whereas the next text fails
  // because its kind is missing.
  EXPECT_FALSE(*decode_conditions("null"));
  EXPECT_FALSE(decode_conditions(R"({"artifact_id":"a","job_id":"j"})"));
}

TEST(PipelineRecords, ARequestWritesItsFrameOnlyWhenItHasOne) {
  AnalysisRequest request;
  request.owner_id = "o";
  // The selection is given as provider, model, effort and speed; model and effort are left empty
  // and the speed differs from standard, so the check on it below cannot pass by a default.
  request.outputs = {{ArtifactContract::plain_translation,
                      {"apple", std::nullopt, std::nullopt, InferenceSpeed::fast}}};
  request.force = {ArtifactContract::summary};
  auto written = to_json(request);
  EXPECT_FALSE(written.contains("frame"));
  // Source and language were not set above, so these are the record's defaults. Their spelling
  // follows different rules: contracts are in lower case, languages begin with a capital.
  EXPECT_EQ(written["source"], "audio");
  EXPECT_EQ(written["language"], "Japanese");
  EXPECT_EQ(written["force"][0], "summary");
  EXPECT_EQ(written["outputs"][0]["selection"]["speed"], "fast");
  // An empty instruction is still written as an empty string; only optional values such as the
  // frame are left out.
  EXPECT_EQ(written["translation"]["context"]["additional_instruction"], "");
  request.frame = ScreenFrame{"item", 1, 2, 3, "handle"};
  // The numbers 1, 2 and 3 are epoch, sequence and time_ns, all different so that a swapped key
  // would show.
  EXPECT_EQ(to_json(request)["frame"]["time_ns"], 3);
}

// The version cases sit on the edges of a 32-bit unsigned number: 4294967295 reads, while
// 4294967296 and -1 must be refused and not wrap round to 0 or to the largest value.
TEST(PipelineRecords, TheCatalogueFailsAsAWholeOnOneBadEntry) {
  struct Case {
    std::string_view name;
    std::string_view key;
    std::string_view value;  // empty: the key left out
    bool reads;
  };
  // Values are raw JSON, so the version cases are bare numbers. The last case spoils one
  // capability and keeps the other six valid, which is enough to fail the read.
  const Case kCases[] = {
      {"as written", "", "", true},
      {"no reason and no runtime version", "reason", "", true},
      {"no supported speeds", "supported_speeds", "", false},
      {"no catalogue", "catalogue", "", false},
      {"the largest catalogue version", "catalog_version", "4294967295", true},
      {"a catalogue version too large", "catalog_version", "4294967296", false},
      {"a negative catalogue version", "catalog_version", "-1", false},
      {"a capability in another case", "capabilities",
       R"({"text_input":"Supported","image_input":"unknown","audio_input":"unknown",)"
       R"("video_input":"unknown","structured_generation":"unknown","streaming_text":"unknown",)"
       R"("reasoning_control":"unknown"})",
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_model_catalog(model_with(c.key, c.value)).has_value(), c.reads);
  }
  auto catalogue = decode_model_catalog(model_with("", ""));
  ASSERT_TRUE(catalogue);
  // The reference points into the catalogue above, which must outlive it.
  const ModelRuntimeInfo& model = catalogue->front();
  EXPECT_TRUE(model.supports(AIKind::summary));
  EXPECT_FALSE(model.supports(AIKind::translation));
  // An entry built by default has no signatures and therefore supports nothing, even though a
  // signature's own default operation is summary.
  EXPECT_FALSE(ModelRuntimeInfo{}.supports(AIKind::summary));
}

TEST(ManualRecords, AnAttachmentWithoutAnErrorReadsTheSameWithTheKeyMissingOrNull) {
  // Left without its closing brace so that each use below can add its own ending.
  const std::string base =
      R"({"id":"a","owner_id":"o","name":"n.pdf","kind":"pdf","bytes":10,"checksum":"c",)"
      R"("pages":2,"save_behavior":"ask","media_retention":"awaiting_decision")";
  auto missing = decode_manual_attachment(base + "}");
  auto null = decode_manual_attachment(base + R"(,"error":null})");
  ASSERT_TRUE(missing && null);
  EXPECT_EQ(*missing, *null);
  EXPECT_FALSE(missing->error);
  EXPECT_EQ(missing->media_retention, MediaRetentionState::awaiting_decision);
  // This text names kind twice, first as pdf and then as PDF, and must not read.
  EXPECT_FALSE(decode_manual_attachment(base + R"(,"kind":"PDF"})"));
}

// A snapshot and its inputs as the engine writes them read into the same values, part for part,
// that each part's own reader gives.
TEST(ManualRecords, ASnapshotReadsEveryPartAsItsOwnReaderDoes) {
  // The two blocks differ as much as possible: this one has a box, a confidence below 1, a line
  // break in its text and language evidence, while the next has non-ASCII text and no evidence.
  records::TextBlock line{"line-0",
                          "Ship on Friday\n",
                          {0.1, 0.2, 0.3, 0.4},
                          0.75,
                          records::RecognitionLanguage::English,
                          records::LanguageEvidence{{{"en", 0.9}, {"fr", 0.05}}, {{"ja", 0.6}}}};
  records::TextBlock bare{"line-1", "会議", {}, 1.0, records::RecognitionLanguage::Japanese, {}};
  records::ManualSnapshot written;
  // Revision 7 and the times 100 and 200 are all different, so a reader that mixes up the three
  // numbers is caught.
  written.input = {"input-1", "Minutes", {"doc", {line, bare}}, {"att-1"}, 7, 100, 200};
  written.draft_context = {"a hint", "be brief"};
  written.attachments.push_back({"att-1", "input-1", "report.pdf", records::ManualFileKind::pdf,
                                 4096, "sum", 2, records::SaveBehavior::save,
                                 records::MediaRetentionState::saved, "a page failed"});
  written.revisions.push_back({"rev-1", written.input});
  // The title changes after the copy, so the revision's input differs from the current one and a
  // reader that fills one from the other fails.
  written.revisions[0].input.title = "Older minutes";
  // The page holds the same two blocks as the input in reverse order, so the checks below show
  // that order is kept for each document by itself.
  written.pages.push_back({"att-1", 2, {"page-2", {bare, line}}});
  written.results.push_back(
      {"res-1", "job-1", "rev-1", records::AIKind::summary, "# Summary", 300});
  written.results.push_back({"res-2", "job-2", "rev-1", records::AIKind::translation, "翻訳", 400});
  // Only the fields that matter here are set; the rest are written at their defaults and still
  // have to be readable.
  records::ManualJobProgress progress;
  progress.job.id = "job-3";
  progress.job.owner_id = "input-1";
  progress.job.kind = records::AIKind::translation;
  progress.completed_pages = 1;
  progress.total_pages = 2;
  progress.stage = "reading";
  written.jobs.push_back(progress);
  records::AnalysisExecutionSnapshot execution;
  execution.kind = records::AIKind::summary;
  execution.source_id = "rev-1";
  execution.error = "no provider";
  written.executions.push_back(execution);

  auto read = decode_manual_snapshot(records::write_json(written));
  ASSERT_TRUE(read) << read.error().message();
  // Writes one record alone and parses it back, giving the value that the bridge's single-part
  // readers take. The expected values thus come from the same writer as the whole snapshot.
  const auto part = [](const auto& record) {
    return nlohmann::json::parse(records::write_json(record));
  };
  // The two input types live in different namespaces and are compared field by field, with the
  // blocks passed through the bridge's own reader first. A new field of an input must be added
  // here to be checked.
  const auto expect_input = [&](const ManualInput& input, const records::ManualInput& record) {
    EXPECT_EQ(input.id, record.id);
    EXPECT_EQ(input.title, record.title);
    EXPECT_EQ(input.text.id, record.text.id);
    // Guards the indexing below. A fatal assertion inside a lambda leaves only the lambda, so the
    // test itself goes on to its next check.
    ASSERT_EQ(input.text.blocks.size(), record.text.blocks.size());
    for (std::size_t i = 0; i < record.text.blocks.size(); ++i) {
      EXPECT_EQ(input.text.blocks[i], text_block_from(part(record.text.blocks[i])));
    }
    EXPECT_EQ(input.attachments, record.attachments);
    EXPECT_EQ(input.revision, record.revision);
    EXPECT_EQ(input.created_at_ms, record.created_at_ms);
    EXPECT_EQ(input.updated_at_ms, record.updated_at_ms);
  };
  expect_input(read->input, written.input);
  auto alone = decode_manual_input(records::write_json(written.input));
  ASSERT_TRUE(alone);
  expect_input(*alone, written.input);
  // A single object is not taken as a list of one; the reader needs an array.
  auto listed = decode_manual_inputs(records::write_json(written.revisions.front().input));
  EXPECT_FALSE(listed) << "an input is not a list of inputs";
  listed = decode_manual_inputs(records::write_json(std::vector{written.input, written.input}));
  ASSERT_TRUE(listed && listed->size() == 2);
  expect_input(listed->back(), written.input);
  ASSERT_EQ(read->revisions.size(), 1u);
  EXPECT_EQ(read->revisions[0].id, "rev-1");
  expect_input(read->revisions[0].input, written.revisions[0].input);
  ASSERT_EQ(read->pages.size(), 1u);
  EXPECT_EQ(read->pages[0].attachment_id, "att-1");
  EXPECT_EQ(read->pages[0].number, 2u);
  EXPECT_EQ(read->pages[0].document.id, "page-2");
  ASSERT_EQ(read->pages[0].document.blocks.size(), 2u);
  EXPECT_EQ(read->pages[0].document.blocks[0], text_block_from(part(bare)));
  EXPECT_EQ(read->pages[0].document.blocks[1], text_block_from(part(line)));
  EXPECT_EQ(read->pages[0].document.blocks[1].language, RecognitionLanguage::english);
  ASSERT_EQ(read->attachments.size(), 1u);
  EXPECT_EQ(read->attachments[0],
            *decode_manual_attachment(records::write_json(written.attachments[0])));
  EXPECT_EQ(read->draft_context, translation_context_from(part(written.draft_context)));
  // Written out by hand rather than taken from a reader, so this also pins how the two namespaces'
  // kinds correspond.
  const std::vector<ManualResult> results = {
      {"res-1", "job-1", "rev-1", AIKind::summary, "# Summary", 300},
      {"res-2", "job-2", "rev-1", AIKind::translation, "翻訳", 400}};
  EXPECT_EQ(read->results, results);
  ASSERT_EQ(read->jobs.size(), 1u);
  EXPECT_EQ(read->jobs[0].job, ai_job_from(part(progress.job)));
  EXPECT_EQ(read->jobs[0].stage, "reading");
  EXPECT_EQ(read->jobs[0].completed_pages, 1u);
  EXPECT_EQ(read->jobs[0].total_pages, 2u);
  ASSERT_EQ(read->executions.size(), 1u);
  EXPECT_EQ(read->executions[0], execution_from(part(execution)));
  EXPECT_EQ(read->executions[0].error, "no provider");

  // Cut anywhere, or with a byte written over, it fails whole and reads nothing past its end.
  const std::string text = records::write_json(written);
  // Tries every shorter text, from the empty one to the one that lacks only the last byte, so a
  // cut inside a string, a number or a multi-byte character is covered too.
  for (std::size_t length = 0; length < text.size(); ++length) {
    const std::string cut(text, 0, length);
    ASSERT_FALSE(decode_manual_snapshot(cut)) << length;
  }
  // JSON allows a raw control character neither inside a string nor between tokens, so byte 1 is
  // wrong wherever it lands. Every seventh position is tried: 0, 7, 14 and so on.
  for (std::size_t at = 0; at < text.size(); at += 7) {
    std::string damaged = text;
    damaged[at] = '\x01';
    ASSERT_FALSE(decode_manual_snapshot(damaged)) << at;
  }
}

TEST(ManualRecords, ASnapshotNeedsAllEightKeys) {
  constexpr std::string_view kInput =
      R"({"id":"i","title":"","text":{"id":"d","blocks":[]},"attachments":[],"revision":0,)"
      R"("created_at_ms":1,"updated_at_ms":1})";
  const std::pair<std::string_view, std::string> kKeys[] = {
      {"executions", "[]"},
      {"input", std::string(kInput)},
      {"draft_context", R"({"hint":"","additional_instruction":""})"},
      {"attachments", "[]"},
      {"revisions", "[]"},
      {"pages", "[]"},
      {"results", "[]"},
      {"jobs", "[]"}};
  // Joins all keys but one. No key is empty, so an empty argument leaves out nothing and gives the
  // complete snapshot that the first check needs.
  const auto without = [&](std::string_view left_out) {
    std::string out = "{";
    for (const auto& [key, value] : kKeys) {
      if (key == left_out) continue;
      // A length above 1 means that something follows the opening brace, so the comma is right
      // whichever key is left out.
      out += (out.size() > 1 ? ",\"" : "\"") + std::string(key) + "\":" + value;
    }
    return out + "}";
  };
  EXPECT_TRUE(decode_manual_snapshot(without("")));
  for (const auto& [key, value] : kKeys) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(decode_manual_snapshot(without(key)));
  }
  struct Case {
    std::string_view revision;
    bool reads;
  };
  for (const Case c : {Case{"1", true}, Case{"-1", false}, Case{"1.5", false}}) {
    std::string input(kInput);
    // The 12 characters are the quoted key, its colon and the digit 0. If the text above changes
    // its revision, this search and length must change with it.
    input.replace(input.find("\"revision\":0"), 12, "\"revision\":" + std::string(c.revision));
    EXPECT_EQ(decode_manual_input(input).has_value(), c.reads) << c.revision;
  }
}

TEST(ManualRecords, AnUpdateWritesEveryKeyTheEngineRequires) {
  ManualInputUpdate update{
      3, "T", {TextBlock{"b", "x\n", {}, 1.0, std::nullopt, std::nullopt}}, {"a1"}, {"hint", ""}};
  const auto written = to_json(update);
  // Presence is checked apart from content, because a key must be written even when its value is
  // empty, as the context's instruction is here.
  for (const char* key : {"revision", "title", "blocks", "attachments", "draft_context"}) {
    EXPECT_TRUE(written.contains(key)) << key;
  }
  EXPECT_EQ(written["draft_context"]["hint"], "hint");
  EXPECT_EQ(written["blocks"][0]["text"], "x\n");
}

TEST(ProgressRecords, PreviewsWithoutTextAndLatenciesWithoutMilestonesRead) {
  // The first preview gives its text as null and the second leaves the key out; both must read as
  // no text. The first also has a block whose text is null, so a block may be known before it has
  // text.
  auto progress = decode_progress(
      R"({"revision":4,"previews":[{"job_id":"j","attempt_id":"a1","input_version":"v",)"
      R"("kind":"translation","scope":"current","text":null,"blocks":[{"block_id":"b","text":null}]},)"
      R"({"job_id":"j","attempt_id":"a2","input_version":"v","kind":"summary","scope":"cumulative",)"
      R"("blocks":[]}]})");
  ASSERT_TRUE(progress) << progress.error().message();
  EXPECT_EQ(progress->revision, 4U);
  ASSERT_EQ(progress->previews.size(), 2U);
  EXPECT_FALSE(progress->previews[0].text);
  EXPECT_FALSE(progress->previews[0].blocks[0].text);
  EXPECT_NE(progress->previews[0], progress->previews[1]);
  // Unlike the text, the blocks are required: leaving the key out fails the read, while the empty
  // list in the preview above is accepted.
  EXPECT_FALSE(decode_progress(
      R"({"revision":1,"previews":[{"job_id":"j","attempt_id":"a","input_version":"v",)"
      R"("kind":"translation","scope":"current"}]})"));
  // Everything but the kind is valid here, so the refusal comes from ocr, which is no AIKind name.
  EXPECT_FALSE(decode_progress(
      R"({"revision":1,"previews":[{"job_id":"j","attempt_id":"a","input_version":"v",)"
      R"("kind":"ocr","scope":"current","blocks":[]}]})"));
  // Only the two ids are needed. Each milestone stays empty rather than 0, so one not reached
  // cannot be mistaken for one reached at once.
  auto latency = decode_latency(R"([{"job_id":"j","attempt_id":"a"}])");
  ASSERT_TRUE(latency);
  const AILatency& l = latency->front();
  EXPECT_FALSE(l.slot_ms || l.image_prepared_ms || l.sent_ms || l.provider_ready_ms ||
               l.first_result_ms || l.first_display_ms || l.completed_ms);
  EXPECT_EQ(decode_latency("[]")->size(), 0U);
}

}  // namespace
}  // namespace pellix::bridge::pipeline_records
