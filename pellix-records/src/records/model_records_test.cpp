/*
 * Pins the JSON format of the model records in both directions: written text byte for byte, and
 * the exact message and position of each refused input. A record reads from an object or from an
 * array holding its fields in declaration order, and the two forms treat gaps differently, so both
 * are covered. The tests build on two fixed texts, one a full entry matching the recognizer value
 * and one holding just the required keys. Several expected columns are derived from those texts,
 * so editing either one shifts them.
 */
#include "records/model_records.h"

#include <string>

#include <gtest/gtest.h>

#include "records/record_test_support.h"

namespace pellix::records {
namespace {

using testing::expect_failures;
using testing::expect_round_trip;
using testing::read_failure;

// The values are positional: text, image, audio and video input, then structured generation,
// streaming and reasoning control. All seven share one type, so a swapped pair would still
// compile.
ModelCapabilities text_only() {
  return ModelCapabilities{Support::supported,   Support::unsupported, Support::unsupported,
                           Support::unsupported, Support::unknown,     Support::unknown,
                           Support::unknown};
}

// Leaves reason, runtime_version, catalogue and supported_speeds at their struct initialisers.
// They still show up in kRecognizerText, as null, null, "declared" and ["standard"], because
// writing leaves out neither empty optionals nor defaults here.
ModelRuntimeInfo recognizer() {
  ModelRuntimeInfo m;
  m.id = "apple.vision.text-recognition";
  m.group = "apple";
  m.name = "Text Recognition";
  m.identity = ModelIdentity::system_managed;
  m.binding = RuntimeBindingId::vision;
  m.capabilities = text_only();
  m.signatures = {{AIKind::recognition, ArtifactContract::image, ArtifactContract::ocr_document}};
  m.state = AvailabilityState::available;
  m.languages = {RecognitionLanguage::Japanese, RecognitionLanguage::English};
  m.catalog_version = 3;
  return m;
}

constexpr std::string_view kRecognizerText =
    R"({"id":"apple.vision.text-recognition","group":"apple","name":"Text Recognition",)"
    R"("identity":"system_managed","binding":"vision","capabilities":{"text_input":"supported",)"
    R"("image_input":"unsupported","audio_input":"unsupported","video_input":"unsupported",)"
    R"("structured_generation":"unknown","streaming_text":"unknown","reasoning_control":"unknown"},)"
    R"("signatures":[{"operation":"recognition","input":"image","output":"ocr_document"}],)"
    R"("state":"available","reason":null,"languages":["Japanese","English"],)"
    R"("runtime_version":null,"catalog_version":3,"catalogue":"declared",)"
    R"("supported_speeds":["standard"]})";

// The ten keys without a default or a null, as the oldest stored plans hold them.
constexpr std::string_view kRequiredOnly =
    R"({"id":"m","group":"g","name":"n","identity":"named","binding":"codex",)"
    R"("capabilities":["supported","supported","supported","supported","supported",)"
    R"("supported","supported"],"signatures":[],"state":"needs_setup","languages":[],)"
    R"("catalog_version":7})";

// Appends one more member to kRequiredOnly by swapping its closing brace for a comma. That text is
// 244 characters long and the swap keeps the length, so `extra` starts at column 245; the columns
// in the failure table follow from this. For example, the 10 characters of `"identity"` end at
// column 254.
std::string required_only_with(std::string_view extra) {
  std::string text(kRequiredOnly);
  text.pop_back();
  text += ',';
  text += extra;
  text += '}';
  return text;
}

TEST(ModelRecords, WritesEveryKeyInOrder) {
  // A comparison with fixed text catches a renamed or reordered key, which a round trip alone
  // would miss because reader and writer would change together.
  EXPECT_EQ(write_json(recognizer()), kRecognizerText);
  EXPECT_EQ(write_json(CapabilitySignature{AIKind::recognition, ArtifactContract::image,
                                           ArtifactContract::ocr_document}),
            R"({"operation":"recognition","input":"image","output":"ocr_document"})");
  ModelRuntimeInfo fast = recognizer();
  fast.reason = "Downloading";
  fast.runtime_version = "26.1";
  fast.catalogue = CataloguePolicy::runtime;
  fast.supported_speeds = {InferenceSpeed::standard, InferenceSpeed::fast};
  expect_round_trip(recognizer());
  expect_round_trip(fast);
  expect_round_trip(GoCatalogue{});
  expect_round_trip(GoCatalogueModel{GoModel::Glm5_3, "GLM 5.3", Protocol::chat, true, false,
                                     {"low", "high"}, "high", 32768, 5000000, 2048});
  // The byte limit here is the largest 64-bit unsigned value, 2^64 - 1, which has to come back
  // exactly.
  expect_round_trip(CommandCodeCatalogueModel{CommandCodeModel::MoonshotaiKimiK3, "Kimi K3", true,
                                              true, std::nullopt, false, true, {}, std::nullopt,
                                              1, 18446744073709551615ULL, 0});
}

TEST(ModelRecords, AbsentKeysTakeTheirDefaults) {
  const auto entry = read_json<ModelRuntimeInfo>(kRequiredOnly);
  ASSERT_TRUE(entry) << entry.error().text();
  // Optional fields need no declared default: an absent key reads as no value, just as an explicit
  // null does in the array below.
  EXPECT_EQ(entry->reason, std::nullopt);
  EXPECT_EQ(entry->runtime_version, std::nullopt);
  EXPECT_EQ(entry->catalogue, CataloguePolicy::declared);
  EXPECT_EQ(entry->supported_speeds, std::vector<InferenceSpeed>{InferenceSpeed::standard});
  // The default stands in for an absent key only. An empty list that is present stays empty and
  // does not turn into the standard speed.
  EXPECT_EQ(read_json<ModelRuntimeInfo>(required_only_with(R"("supported_speeds":[])"))
                .value()
                .supported_speeds,
            std::vector<InferenceSpeed>{});
  // The dereference relies on the assertion above, which has already shown that this text parses.
  EXPECT_EQ(read_json_value<ModelRuntimeInfo>(*parse_json(kRequiredOnly)).value(), *entry);

  // Twelve elements take both defaults, thirteen the speeds only; element 8 may be null.
  const std::string twelve =
      R"(["m","g","n","named","codex",["supported","supported","supported","supported",)"
      R"("supported","supported","supported"],[],"needs_setup",null,[],null,7)";
  // Array elements match fields by position, so only fields at the end can be left out. The nulls
  // for reason and runtime_version must therefore be spelt out, although the object form could
  // drop both keys.
  EXPECT_EQ(read_json<ModelRuntimeInfo>(twelve + "]").value(), *entry);
  const auto thirteen = read_json<ModelRuntimeInfo>(twelve + R"(,"runtime"])");
  ASSERT_TRUE(thirteen) << thirteen.error().text();
  EXPECT_EQ(thirteen->catalogue, CataloguePolicy::runtime);
  EXPECT_EQ(thirteen->supported_speeds, default_supported_speeds());

  // Leaves out automatic_tool_choice, protocol and default_effort, which read as false and no
  // value. The two evidence keys belong to no field and are skipped, whatever their values hold.
  const auto model = read_json<CommandCodeCatalogueModel>(
      R"({"id":"zai-org/GLM-5.3","name":"GLM","completion_token_limit":true,"image":false,)"
      R"("structured":true,"efforts":[],"max_output_tokens":1,"max_image_base64_bytes":2,)"
      R"("max_image_dimension":3,"evidence":["x"],"structured_evidence":{"a":"b"}})");
  ASSERT_TRUE(model) << model.error().text();
  EXPECT_EQ(*model, (CommandCodeCatalogueModel{CommandCodeModel::ZaiOrgGLM5_3, "GLM", true, false,
                                               std::nullopt, false, true, {}, std::nullopt, 1, 2,
                                               3}));
  // The default effort "max" is not among the listed efforts, yet the entry reads: the codec
  // checks each field by itself and does not compare one with another.
  const auto catalogue = read_json<GoCatalogue>(
      R"({"version":2,"observed":"2026-01-01","sources":["a","b"],"models":[{"id":"glm-5",)"
      R"("name":"GLM","protocol":null,"image":true,"structured":false,"efforts":["high"],)"
      R"("default_effort":"max","max_output_tokens":4,"max_image_base64_bytes":5,)"
      R"("max_image_dimension":6}]})");
  ASSERT_TRUE(catalogue) << catalogue.error().text();
  EXPECT_EQ(catalogue->models,
            (std::vector<GoCatalogueModel>{{GoModel::Glm5, "GLM", std::nullopt, true, false,
                                            {"high"}, "max", 4, 5, 6}}));
  // A model that declares neither protocol nor default effort reads with none of either.
  EXPECT_EQ(read_json<GoCatalogueModel>(
                R"({"id":"hy3","name":"Hy3","image":false,"structured":true,"efforts":[],)"
                R"("max_output_tokens":16384,"max_image_base64_bytes":5242880,)"
                R"("max_image_dimension":2000})")
                .value(),
            (GoCatalogueModel{GoModel::Hy3, "Hy3", std::nullopt, false, true, {}, std::nullopt,
                              16384, 5242880, 2000}));
}

TEST(ModelRecords, ReportsRuntimeInfoFailures) {
  // Reading stops at the first problem. A repeated key is refused as soon as its name is read, so
  // the second "identity" is reported as a duplicate although "runtime" is no valid identity
  // either. Missing fields are looked for once the object closes, in declaration order, which is
  // why "identity" is named when several are absent. A null enum fails at its first character
  // (column 257), a null list after the whole word (column 267). 4294967296 is one more than a u32
  // can hold.
  expect_failures({
      {read_failure<ModelRuntimeInfo>, required_only_with(R"("catalogue":null)"),
       "expected value at line 1 column 257"},
      {read_failure<ModelRuntimeInfo>, required_only_with(R"("supported_speeds":null)"),
       "invalid type: null, expected a sequence at line 1 column 267"},
      {read_failure<ModelRuntimeInfo>, required_only_with(R"("identity":"runtime")"),
       "duplicate field `identity` at line 1 column 254"},
      {read_failure<ModelRuntimeInfo>, R"({"identity":"runtime"})",
       "unknown variant `runtime`, expected `named` or `system_managed` at line 1 column 21"},
      {read_failure<ModelRuntimeInfo>, R"({"catalog_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
      {read_failure<ModelRuntimeInfo>, R"({"id":"m","group":"g","name":"n","languages":[]})",
       "missing field `identity` at line 1 column 48"},
      {read_failure<ModelRuntimeInfo>, R"(["m","g","n","named","codex",{},[],"available",null,[],null])",
       "missing field `text_input` at line 1 column 31"},
      {read_failure<ModelCapabilities>, R"({"text_input":true})",
       "expected value at line 1 column 15"},
      {read_failure<ModelCapabilities>,
       R"({"text_input":"supported","image_input":"unknown","audio_input":"unknown"})",
       "missing field `video_input` at line 1 column 74"},
      {read_failure<ModelCapabilities>,
       R"(["supported","supported","supported","supported","supported","supported"])",
       "invalid length 6, expected struct ModelCapabilities with 7 elements at line 1 column 73"},
      {read_failure<CapabilitySignature>,
       R"({"operation":"ocr","input":"image","output":"ocr_document"})",
       "unknown variant `ocr`, expected one of `transcription`, `recognition`, `translation`, "
       "`summary` at line 1 column 18"},
      {read_failure<CapabilitySignature>, R"({"operation":"summary","input":"transcript"})",
       "missing field `output` at line 1 column 44"},
  });
  std::string second_lacks_output(kRecognizerText);
  // The first `}],` in the text closes the only signature. The replacement closes it again and
  // adds a second one without "output", so the error must point at the brace of that second
  // element, column 470.
  second_lacks_output.replace(second_lacks_output.find("}],"), 3,
                              R"(},{"operation":"summary","input":"transcript"}],)");
  EXPECT_EQ(read_failure<ModelRuntimeInfo>(second_lacks_output),
            "missing field `output` at line 1 column 470");
  // Eleven elements reach up to runtime_version, so catalog_version is the first field without a
  // value. It has no default, and the error comes at the end of the array.
  EXPECT_EQ(read_failure<ModelRuntimeInfo>(
                R"(["m","g","n","named","codex",["supported","supported","supported",)"
                R"("supported","supported","supported","supported"],[],"available",null,[],null])"),
            "invalid length 11, expected struct ModelRuntimeInfo with 14 elements at line 1 "
            "column 143");
}

TEST(ModelRecords, ReportsCatalogueFailures) {
  const std::string go_ids_start =
      "unknown variant `moonshotai/Kimi-K3`, expected one of `minimax-m3`, `minimax-m2.7`, ";
  const auto wrong_catalogue = read_failure<GoCatalogue>(
      R"({"models":[{"id":"moonshotai/Kimi-K3"}]})");
  // Only the start and the end of the message are compared, so ids in the middle of the list can
  // change without touching this test.
  EXPECT_EQ(wrong_catalogue.substr(0, go_ids_start.size()), go_ids_start);
  EXPECT_TRUE(wrong_catalogue.ends_with(", `omen-alpha` at line 1 column 37")) << wrong_catalogue;
  // The 41 characters run through the quoted id to ", exp", which leaves the list of known ids out
  // of the comparison.
  EXPECT_EQ(read_failure<CommandCodeCatalogueModel>(R"({"id":"moonshotai/kimi-k3"})")
                .substr(0, 41),
            "unknown variant `moonshotai/kimi-k3`, exp");

  // The length in these messages is the zero-based index of the first field that could not be
  // filled, not the number of elements given. Six elements of a Go model leave default_effort, at
  // index 6, to be omitted, so the failure is max_output_tokens at index 7. Likewise three Command
  // Code elements report 4: automatic_tool_choice takes its default, but protocol needs an element
  // in an array even though an object may drop it. A default does not cover null either, as
  // automatic_tool_choice shows.
  expect_failures({
      {read_failure<GoCatalogue>, R"({"version":1,"notes":"x"})",
       "missing field `models` at line 1 column 25"},
      {read_failure<GoCatalogue>, "[]",
       "invalid length 0, expected struct Catalogue with 1 element at line 1 column 2"},
      {read_failure<CommandCodeCatalogue>, "null",
       "invalid type: null, expected struct Catalogue at line 1 column 4"},
      {read_failure<GoCatalogueModel>, R"({"protocol":"completions"})",
       "unknown variant `completions`, expected one of `chat`, `messages`, `responses` at line 1 "
       "column 25"},
      {read_failure<GoCatalogueModel>, R"({"id":"glm-5","name":"n"})",
       "missing field `image` at line 1 column 25"},
      {read_failure<GoCatalogueModel>, R"(["glm-5","n",null,true,false,[]])",
       "invalid length 7, expected struct Model with 10 elements at line 1 column 32"},
      {read_failure<GoCatalogueModel>, R"({"max_output_tokens":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
      {read_failure<GoCatalogueModel>, R"({"max_image_base64_bytes":-1})",
       "invalid value: integer `-1`, expected usize at line 1 column 28"},
      {read_failure<CommandCodeCatalogueModel>, R"({"automatic_tool_choice":null})",
       "invalid type: null, expected a boolean at line 1 column 29"},
      {read_failure<CommandCodeCatalogueModel>, R"({"id":"xai/grok-4.6","name":"Grok"})",
       "missing field `completion_token_limit` at line 1 column 35"},
      {read_failure<CommandCodeCatalogueModel>, R"(["xai/grok-4.6","Grok",true])",
       "invalid length 4, expected struct Model with 12 elements at line 1 column 28"},
      {read_failure<CommandCodeCatalogueModel>,
       R"(["xai/grok-4.6","Grok",true,false,"chat",true,true,[]])",
       "invalid length 9, expected struct Model with 12 elements at line 1 column 54"},
  });
}

}  // namespace
}  // namespace pellix::records
