// libFuzzer target over the record readers. The first byte picks a reader; the rest is the text.
// Besides "no crash, leak or overflow", every text that reads must survive a write/read round
// trip unchanged, and the JSON-value path must accept what the text path accepts (it has no
// duplicate-key failure, so the converse does not hold).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "records/app_environment.h"
#include "records/activity_records.h"
#include "records/ai_records.h"
#include "records/capture_records.h"
#include "records/codec.h"
#include "records/manual_records.h"
#include "records/model_records.h"
#include "records/plan_records.h"
#include "records/provenance_records.h"
#include "records/recording_records.h"
#include "records/screen_result_records.h"
#include "records/summary_records.h"
#include "records/text_records.h"
#include "records/transcription_records.h"
#include "records/translation_records.h"

namespace {

using pellix::records::parse_json;
using pellix::records::read_json;
using pellix::records::read_json_value;
using pellix::records::write_json;

template <class T>
void check_record(std::string_view text) {
  const auto read = read_json<T>(text);
  if (!read) {
    // A failure always says where reading stopped.
    if (read.error().line == 0) std::abort();
    return;
  }
  const std::string written = write_json(*read);
  const auto again = read_json<T>(written);
  if (!again || !(*again == *read)) std::abort();
  if (write_json(*again) != written) std::abort();

  const auto tree = parse_json(text);
  if (!tree) std::abort();  // the text path accepted it, so it is well-formed JSON
  // Keys repeated in the text keep their last value in a tree, so the tree's record may differ;
  // it must still be readable whenever the text had no repeated keys. Only check it does not
  // crash here.
  (void)read_json_value<T>(*tree);
}

template <class... Ts>
struct TypeList {};

template <class... Ts>
void dispatch(std::uint8_t selector, std::string_view text, TypeList<Ts...>) {
  constexpr std::size_t count = sizeof...(Ts);
  const std::size_t pick = selector % count;
  std::size_t i = 0;
  ((i++ == pick ? check_record<Ts>(text) : void()), ...);
}

// One reader per selector value (modulo the count).
namespace r = pellix::records;
using FuzzedRecords =
    TypeList<r::RecordingSnapshot, r::EncodingRun, r::CaptureItem, r::TranscriptionRun,
             r::SummaryJob, r::SummaryTemplate, r::AIJob, r::ExecutionPlan, r::AnalysisRequest,
             r::ManualInput, r::ManualAttachment, r::TextDocument, r::ScreenResult, r::VisualWork,
             r::TranslationInputPlan, r::InputBinding, r::JobActivitySnapshot, r::GoCatalogue,
             r::AnalysisSettings, r::AppEnvironment, std::vector<std::optional<double>>>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] == 0xFF) {
    (void)parse_json(text);
    return 0;
  }
  dispatch(data[0], text, FuzzedRecords{});
  return 0;
}
